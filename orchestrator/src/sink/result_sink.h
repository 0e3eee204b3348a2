// Where terminal task results become durable lines: the ResultSink interface
// and the rule that routes a result to the ready or the failure stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "plan/task.h"

namespace drovar {

// Both operations throw Error when the line could not be written; a line the
// sink already holds for the task counts as written. Implementations are
// shared between coroutines (held by shared_ptr) and safe to call from several.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // For results that succeeded (ok and not cancelled).
  virtual boost::asio::awaitable<void> append_ready(const TaskResult& result) = 0;
  // For every other terminal result: failed, or cancelled even when ok.
  virtual boost::asio::awaitable<void> append_failure(const TaskResult& result) = 0;
};

// append_ready when the result succeeded, else append_failure.
boost::asio::awaitable<void> append_result(ResultSink& sink, const TaskResult& result);

}  // namespace drovar

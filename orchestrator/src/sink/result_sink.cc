#include "sink/result_sink.h"

#include <exception>
#include <optional>

#include "base/error.h"
#include "base/log.h"

namespace drovar {
namespace {
constexpr log::Target kLog("tressel_drovar::sink");
}  // namespace

boost::asio::awaitable<void> append_result(ResultSink& sink, const TaskResult& result) {
  if (result.succeeded()) {
    co_await sink.append_ready(result);
  } else {
    co_await sink.append_failure(result);
  }
}

boost::asio::awaitable<void> TeeSink::append_ready(const TaskResult& result) {
  return append_all(result, true);
}

boost::asio::awaitable<void> TeeSink::append_failure(const TaskResult& result) {
  return append_all(result, false);
}

boost::asio::awaitable<void> TeeSink::append_all(const TaskResult& result, bool ready) {
  std::optional<Error> first;
  for (const auto& child : children_) {
    std::optional<Error> failure;
    try {
      if (ready) {
        co_await child->append_ready(result);
      } else {
        co_await child->append_failure(result);
      }
    } catch (...) {
      failure = current_error();
    }
    if (!failure) continue;
    kLog.error(ready ? "tee sink append_ready failed (continuing siblings)"
                     : "tee sink append_failure failed (continuing siblings)",
               {{"task_id", result.task_id}, {"error", failure->render()}});
    if (!first) first = std::move(failure);
  }
  if (first) throw std::move(*first);
}

}  // namespace drovar

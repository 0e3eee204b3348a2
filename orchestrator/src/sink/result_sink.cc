#include "sink/result_sink.h"

namespace drovar {

boost::asio::awaitable<void> append_result(ResultSink& sink, const TaskResult& result) {
  if (result.succeeded()) {
    co_await sink.append_ready(result);
  } else {
    co_await sink.append_failure(result);
  }
}

}  // namespace drovar

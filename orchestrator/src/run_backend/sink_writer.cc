#include "run_backend/sink_writer.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>

#include "base/error.h"
#include "base/log.h"

namespace drovar {
namespace {
namespace asio = boost::asio;

const log::Target kLog("tressel_drovar::sink_writer");

constexpr const char* kClosedMessage = "sink writer closed; cannot enqueue";

}  // namespace

std::size_t sink_queue_capacity(std::uint64_t inflight_cap) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  std::uint64_t doubled = inflight_cap > kMax / 2 ? kMax : inflight_cap * 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(16, doubled));
}

SinkWriter::SinkWriter(const asio::any_io_executor& executor, SinkWriterParts parts,
                       std::size_t capacity)
    : parts_(std::move(parts)), queue_(executor, capacity), joined_(executor, 1) {}

std::shared_ptr<SinkWriter> SinkWriter::start(const asio::any_io_executor& executor,
                                              SinkWriterParts parts, std::size_t capacity) {
  std::shared_ptr<SinkWriter> writer(new SinkWriter(executor, std::move(parts), capacity));
  asio::co_spawn(asio::make_strand(executor), writer->run(), [writer](std::exception_ptr escaped) {
    // Wakes senders waiting for room, and refuses later ones.
    writer->closed_ = true;
    writer->queue_.close();
    if (escaped) {
      try {
        std::rethrow_exception(escaped);
      } catch (...) {
        kLog.error("sink writer task failed", {{"error", current_error().render()}});
      }
    }
    writer->joined_.try_send(boost::system::error_code{}, Ended{escaped});
  });
  return writer;
}

asio::awaitable<void> SinkWriter::submit(TaskResult result) {
  if (closed_) throw Error(kClosedMessage);
  boost::system::error_code ec;
  co_await queue_.async_send(boost::system::error_code{},
                             std::optional<TaskResult>(std::move(result)),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw Error(kClosedMessage);
}

asio::awaitable<void> SinkWriter::finish() {
  boost::system::error_code ec;
  if (!closed_.exchange(true)) {
    // Fails only when the writer task has already ended; the join below
    // then tells why.
    co_await queue_.async_send(boost::system::error_code{}, std::optional<TaskResult>(),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  std::exception_ptr escaped =
      (co_await joined_.async_receive(asio::redirect_error(asio::use_awaitable, ec))).escaped;
  if (ec) throw Error("sink writer task join: the writer task was lost");
  if (escaped) {
    std::optional<Error> failure;
    try {
      std::rethrow_exception(escaped);
    } catch (...) {
      failure = current_error().with_context("sink writer task join");
    }
    throw std::move(*failure);
  }
  std::uint64_t count = failures_.load();
  if (count == 0) co_return;
  std::string first;
  {
    std::lock_guard lock(first_failure_mutex_);
    first = first_failure_.value_or("unknown");
  }
  throw Error("sink persist failed for " + std::to_string(count) + " result(s); first: " + first)
      .with_context("sink persist");
}

asio::awaitable<void> SinkWriter::run() {
  for (;;) {
    std::optional<TaskResult> next = co_await queue_.async_receive(asio::use_awaitable);
    if (!next) {
      // The end marker: everything before it is handled. The journal
      // records of the last results are folded like the earlier ones.
      co_await parts_.coordinator->fold_journal();
      co_return;
    }
    co_await handle(*next);
  }
}

asio::awaitable<void> SinkWriter::handle(const TaskResult& result) {
  std::optional<std::string> error;
  try {
    co_await parts_.coordinator->commit(result);
  } catch (...) {
    error = current_error().render();
  }
  // The Run's lease is no longer needed whatever happened: committed, fenced
  // or failed, this result is all the Run will ever give.
  if (result.run_id) parts_.coordinator->release(*result.run_id);
  if (error) {
    record_failure(result, *error);
    co_return;
  }
  parts_.checkpoint->record_result(result.ok, result.cancelled);
  auto checkpoint = parts_.checkpoint;
  // The checkpoint is best-effort progress: flush_if_due drops a failed
  // write. The cheap due check first spares a thread hop per result.
  if (checkpoint->is_due()) co_await parts_.pool->run([checkpoint] { checkpoint->flush_if_due(); });
}

void SinkWriter::record_failure(const TaskResult& result, const std::string& error) {
  kLog.error("sink persist failed", {{"task_id", result.task_id}, {"error", error}});
  if (failures_.fetch_add(1) == 0) {
    std::lock_guard lock(first_failure_mutex_);
    first_failure_ = result.task_id + ": " + error;
  }
  // The id was never made durable; a later occurrence in the plan may run it.
  parts_.done->erase(result.task_id);
}

}  // namespace drovar

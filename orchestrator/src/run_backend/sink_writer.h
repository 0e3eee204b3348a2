// The sink writer: turns the terminal results the driver produces, from many
// slots at once, into durable state one at a time and off the driver's path.
// Per result it runs the Run coordinator's durable commit, releases the Run's
// lease keeper, counts the result in the checkpoint, and keeps the tally of
// persistence failures that decides, at the end, whether the run failed.
//
//   auto writer = SinkWriter::start(executor, {coordinator, checkpoint, done, &pool},
//                                   sink_queue_capacity(inflight_cap));
//   co_await writer->submit(result);   // from any task; waits while the queue is full
//   co_await writer->finish();         // after the last result: join, then the verdict
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/blocking_pool.h"
#include "checkpoint/checkpoint_state.h"
#include "coordination/run_coordinator.h"
#include "run_backend/done_set.h"

namespace drovar {

// Twice the in-flight cap, at least 16: enough that slots finishing together
// never wait on the disk, small enough to bound what a slow disk holds back.
std::size_t sink_queue_capacity(std::uint64_t inflight_cap);

// Every part is required.
struct SinkWriterParts {
  std::shared_ptr<RunCoordinator> coordinator;  // durable commits and lease release
  std::shared_ptr<CheckpointState> checkpoint;  // counts each persisted result
  std::shared_ptr<DoneSet> done;                // ids that failed to persist leave it
  BlockingPool* pool = nullptr;                 // where the checkpoint is written
};

class SinkWriter final : public std::enable_shared_from_this<SinkWriter> {
 public:
  // Starts the writer task on a strand of `executor`.
  static std::shared_ptr<SinkWriter> start(const boost::asio::any_io_executor& executor,
                                           SinkWriterParts parts, std::size_t capacity);

  // Waits for room, then hands `result` over. Throws Error ("sink writer
  // closed; cannot enqueue") once the writer has ended.
  boost::asio::awaitable<void> submit(TaskResult result);

  // Closes the queue (results already in it are still handled), waits for the
  // writer task ("sink writer task join" when it ended abnormally), and
  // throws, under "sink persist", "sink persist failed for {n} result(s);
  // first: {task_id}: {error}" when any result could not be made durable.
  // Call once, after the last submit has returned.
  boost::asio::awaitable<void> finish();

  std::uint64_t failure_count() const { return failures_.load(); }

 private:
  using Queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                   std::optional<TaskResult>)>;
  // Wrapped: a bare exception_ptr in a completion signature would be taken
  // for the operation's own error.
  struct Ended {
    std::exception_ptr escaped;
  };
  using Joined =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Ended)>;

  SinkWriter(const boost::asio::any_io_executor& executor, SinkWriterParts parts,
             std::size_t capacity);

  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> handle(const TaskResult& result);
  void record_failure(const TaskResult& result, const std::string& error);

  SinkWriterParts parts_;
  // Results end with an in-band end marker (nullopt): closing a channel drops
  // what it still buffers. The queue is closed only when the writer task
  // ends, so that senders waiting for room wake with an error.
  Queue queue_;
  Joined joined_;  // the writer task's end: nullptr or what escaped it
  std::atomic<bool> closed_{false};

  std::atomic<std::uint64_t> failures_{0};
  std::mutex first_failure_mutex_;
  std::optional<std::string> first_failure_;
};

}  // namespace drovar

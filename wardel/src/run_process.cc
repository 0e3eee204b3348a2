#include "wardel/src/run_process.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "base/error.h"
#include "wardel/src/durations.h"
#include "wardel/src/launch_plan.h"
#include "wardel/src/leftovers.h"
#include "wardel/src/workload.h"

namespace drovar::wardel {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kReadChunk = 65536;

// Reads `pipe` to its end into `capture`; nothing for a stream not captured.
asio::awaitable<void> read_into(asio::posix::stream_descriptor* pipe, CappedOutput* capture) {
  if (pipe == nullptr) co_return;
  std::array<char, kReadChunk> buffer;
  while (true) {
    auto [ec, n] =
        co_await pipe->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    capture->append(std::string_view(buffer.data(), n));
    // End of file, or cut off at the drain limit. Any other read error ends
    // the capture too: there is no way to resume a broken pipe.
    if (ec) co_return;
  }
}

// Completes kOutputDrainLimit after the process group ended.
asio::awaitable<void> drain_limit(const CancelToken& ended) {
  co_await ended.wait();
  asio::steady_timer timer(co_await asio::this_coro::executor, kOutputDrainLimit);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> capture_outputs(Workload& workload, ProcessReport& report,
                                      const CancelToken& ended, Warnings& warnings) {
  auto out = std::move(workload.stdout_pipe());
  auto err = std::move(workload.stderr_pipe());
  if (!out && !err) co_return;
  CappedOutput* out_capture = report.stdout_capture ? &*report.stdout_capture : nullptr;
  CappedOutput* err_capture = report.stderr_capture ? &*report.stderr_capture : nullptr;
  auto first = co_await ((read_into(out.get(), out_capture) && read_into(err.get(), err_capture)) ||
                         drain_limit(ended));
  if (first.index() == 1) {
    warnings.add("captured output was still open " + std::to_string(kOutputDrainLimit.count()) +
                 " ms after the Run's process group ended (a process that left the group holds "
                 "it); capture stopped there");
  }
}

asio::awaitable<void> watch_process(Workload& workload, const RuntimeConfig& runtime,
                                    const CancelToken& cancel, const CancelToken& ended,
                                    WorkloadOutcome& outcome, Warnings& warnings) {
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  if (runtime.timeout_ms) {
    deadline.expires_after(timer_duration(*runtime.timeout_ms));
  } else {
    deadline.expires_at(asio::steady_timer::time_point::max());
  }
  auto first =
      co_await (workload.wait_ended() || deadline.async_wait(asio::use_awaitable) || cancel.wait());
  if (first.index() == 0) {
    outcome.end = workload.reap();
  } else {
    outcome.stopped_by = first.index() == 1 ? StopReason::kDeadline : StopReason::kCancelled;
    outcome.end = co_await workload.terminate(timer_duration(runtime.termination_grace_ms));
  }
  // The process group is gone with its leader; what left the group ends
  // here too, before the output is awaited, since it may hold the pipes.
  if (std::size_t killed = co_await end_leftovers()) {
    warnings.add("killed " + std::to_string(killed) +
                 " process(es) the Run left running outside its process group");
  }
  ended.cancel();
}

}  // namespace

asio::awaitable<ProcessReport> run_process(const RunSpec& spec, const CancelToken& cancel,
                                           Warnings& warnings) {
  ProcessReport report;
  const ProcessInvocation& invocation = spec.invocation;
  if (invocation.stdout_mode == StreamMode::kCapture) {
    report.stdout_capture.emplace(spec.runtime.max_output_bytes);
  }
  if (invocation.stderr_mode == StreamMode::kCapture) {
    report.stderr_capture.emplace(spec.runtime.max_output_bytes);
  }
  if (cancel.is_cancelled()) {
    report.outcome.stopped_by = StopReason::kCancelled;
    co_return report;
  }

  auto ex = co_await asio::this_coro::executor;
  std::optional<Workload> workload;
  try {
    workload.emplace(Workload::start(
        ex, make_launch_plan(invocation, spec.runtime.resource_limits, current_environment())));
  } catch (...) {
    report.outcome.spawn_error = current_error().render();
  }
  if (!workload) co_return report;

  CancelToken ended;
  co_await (watch_process(*workload, spec.runtime, cancel, ended, report.outcome, warnings) &&
            capture_outputs(*workload, report, ended, warnings));
  co_return report;
}

}  // namespace drovar::wardel

#include "wardel/src/supervise.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_token.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "run/run_result.h"
#include "wardel/src/attempt_publisher.h"
#include "wardel/src/command_line.h"
#include "wardel/src/gateway.h"
#include "wardel/src/leftovers.h"
#include "wardel/src/run_outcome.h"
#include "wardel/src/run_process.h"
#include "wardel/src/run_spec_check.h"
#include "wardel/src/stage.h"
#include "wardel/src/supervisor_link.h"
#include "wardel/src/supervisor_session.h"
#include "wardel/src/warnings.h"

namespace drovar::wardel {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr log::Target kLog("tressel_wardel");

// Everything the Run's steps add to, kept in one place so that a step that
// throws still leaves a result with the Run's identity behind.
struct RunRecord {
  RunResult result;
  Warnings warnings;
  std::optional<Stage> stage;
  pid_t parent = 0;  // the process that started wardel
};

// Descriptors 0-2 must exist: a pipe opened later would otherwise take one of
// their numbers and be mistaken for a standard stream, by wardel and by the
// workload.
void ensure_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // The lowest free number is `fd` itself, the lower ones being open.
      if (::open("/dev/null", O_RDWR) < 0) std::perror("wardel: open /dev/null");
    }
  }
}

// Holds SIGTERM and SIGINT pending until the watcher takes them, so that one
// arriving while wardel starts still ends the Run with a result.
void block_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
}

void unblock_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

LoadedSpec load_spec(const std::filesystem::path& path, RunRecord& run) {
  std::string text;
  try {
    text = read_file(path);
  } catch (...) {
    return SpecRejection{"", 0, current_error().render()};
  }
  if (run.stage) run.stage->keep(kStageSpecFile, text);
  return decode_run_spec(text);
}

void keep_session_record(RunRecord& run, const SupervisorSession& session) {
  if (run.stage) run.stage->keep(kStageSupervisorFile, to_pretty(session.stage_record()) + "\n");
}

// Awaits `work` into `report`, then fires `done`: what accompanies the work
// (a Supervisor session, the Attempt's heartbeats) ends with it.
asio::awaitable<void> report_then_end(asio::awaitable<ProcessReport> work, ProcessReport& report,
                                      const CancelToken& done) {
  report = co_await std::move(work);
  done.cancel();
}

asio::awaitable<void> open_then_keep(SupervisorLink& link, const CancelToken& cancel,
                                     const CancelToken& session_end) {
  if (co_await link.open(cancel)) co_await link.keep(session_end);
}

// Whether the Run's process must wait for the Supervisor's answer before it
// starts. A network share takes effect through the gateway, and a network
// limit is only ever handed out to Runs that have one; a Run without gateway
// options has no share to wait for.
bool waits_for_registration(const GatewayOptions& gateway) {
  return gateway.mode || gateway.level || gateway.admin_listen || gateway.overlaynet_listen;
}

// The share of the network the Supervisor granted the whole Run: the latest
// grant that names no host or port; 0 (unlimited) without one.
std::uint64_t granted_rate(const SupervisorSession& session) {
  for (auto it = session.grants().rbegin(); it != session.grants().rend(); ++it) {
    const NetworkBandwidthLimit& limit = it->grant.limit;
    if (!limit.host && !limit.port) return limit.bytes_per_second;
  }
  return 0;
}

// Runs the process, with the Supervisor session open around it when the RunSpec
// names a Supervisor and it answers. A granted network quota goes to the
// gateway as soon as it arrives.
asio::awaitable<ProcessReport> run_under_supervisor(const RunArgs& args, const RunSpec& spec,
                                                    const CancelToken& cancel, RunRecord& run,
                                                    Gateway* gateway) {
  if (!spec.supervisor) co_return co_await run_process(spec, cancel, run.warnings);

  SupervisorSession session(*spec.supervisor, spec.run_id, run.result.attempt_id, spec.lease_epoch);
  SupervisorLink::Hooks hooks;
  hooks.cancel_run = [cancel] { cancel.cancel(); };
  hooks.record = [&run, gateway](const SupervisorSession& s) {
    if (gateway != nullptr) gateway->set_rate(granted_rate(s));
    keep_session_record(run, s);
  };
  SupervisorLink link(co_await asio::this_coro::executor, session, run.warnings, std::move(hooks));
  CancelToken session_end;
  ProcessReport report;
  if (waits_for_registration(args.gateway)) {
    if (!co_await link.open(cancel)) co_return co_await run_process(spec, cancel, run.warnings);
    co_await (report_then_end(run_process(spec, cancel, run.warnings), report, session_end) &&
              link.keep(session_end));
    co_return report;
  }
  // Registering takes a round trip to the orchestrator, which on a busy
  // machine waits for a free core; the process starts meanwhile. The
  // registration still completes (wardel waits for it before the result) and
  // a `cancel` directive still stops the process.
  co_await (report_then_end(run_process(spec, cancel, run.warnings), report, session_end) &&
            open_then_keep(link, cancel, session_end));
  co_return report;
}

// The capture gateway of `--gateway-mode capture`, listening before the
// process starts; nothing for other modes. Throws Error when it cannot listen.
std::shared_ptr<Gateway> start_gateway(const RunArgs& args, RunRecord& run,
                                       const asio::any_io_executor& ex) {
  if (args.gateway.mode != "capture") return nullptr;
  GatewayConfig config;
  config.listen = args.gateway.overlaynet_listen.value_or("127.0.0.1:0");
  config.admin_listen = args.gateway.admin_listen;
  config.level = args.gateway.level.value_or(std::string(kLevelDialogue));
  if (run.stage) config.exchanges_file = run.stage->dir() / kStageExchangesFile;
  return with_context("start the capture gateway",
                      [&] { return Gateway::start(ex, std::move(config), run.warnings); });
}

// Every common HTTP client reads one of these. NO_PROXY is left as the Run
// has it: the gateway adds no exception of its own, so that loopback traffic
// is held to the quota too unless the user asked otherwise.
void point_at_gateway(ProcessInvocation& invocation, const std::string& proxy_url) {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"}) {
    invocation.env[name] = proxy_url;
  }
}

void record_output(const ProcessReport& report, RunRecord& run) {
  if (!report.stdout_capture && !report.stderr_capture) return;
  ProcessOutput output;
  if (const auto& out = report.stdout_capture) {
    output.stdout_text = out->text();
    output.stdout_truncated = out->truncated();
    if (out->truncated()) output.stdout_bytes = out->total_bytes();
    if (run.stage) run.stage->keep(kStageStdoutFile, out->kept());
  }
  if (const auto& err = report.stderr_capture) {
    output.stderr_text = err->text();
    output.stderr_truncated = err->truncated();
    if (run.stage) run.stage->keep(kStageStderrFile, err->kept());
  }
  run.result.output = std::move(output);
}

asio::awaitable<void> supervise_run(const RunArgs& args, const CancelToken& cancel,
                                    RunRecord& run) {
  // Prepare the stage: files of an earlier attempt go, the command line's
  // gateway options are kept.
  if (args.stage) run.stage = Stage::open(*args.stage, run.warnings);
  if (run.stage) run.stage->keep(kStageGatewayFile, to_pretty(gateway_record(args)) + "\n");

  // Read and check the RunSpec; one that cannot be run is a failed Run.
  LoadedSpec loaded = load_spec(args.spec, run);
  if (const auto* rejection = std::get_if<SpecRejection>(&loaded)) {
    run.result.run_id = rejection->run_id;
    run.result.lease_epoch = rejection->lease_epoch;
    apply_invalid_spec(rejection->message, run.result);
    co_return;
  }
  const RunSpec& spec = std::get<RunSpec>(loaded);
  run.result.run_id = spec.run_id;
  run.result.lease_epoch = spec.lease_epoch;

  // Open the capture gateway and point the process at it.
  std::shared_ptr<Gateway> gateway;
  try {
    gateway = start_gateway(args, run, co_await asio::this_coro::executor);
  } catch (...) {
    run.result.state = RunState::kFailed;
    run.result.failure = RunFailure{RunFailureKind::kInfrastructure,
                                    to_valid_utf8("wardel: " + current_error().render()), true};
    co_return;
  }
  RunSpec launched = spec;
  if (gateway) point_at_gateway(launched.invocation, gateway->client_proxy_url());

  // Run the process, registered with the Supervisor while it runs and with
  // its Attempt published while it runs, when its RunSpec names a store.
  auto publisher = AttemptPublisher::from_spec(spec, run.result.attempt_id, run.warnings);
  ProcessReport report;
  if (publisher) {
    CancelToken attempt_end;
    co_await (report_then_end(run_under_supervisor(args, launched, cancel, run, gateway.get()),
                              report, attempt_end) &&
              publisher->keep(attempt_end));
  } else {
    report = co_await run_under_supervisor(args, launched, cancel, run, gateway.get());
  }
  if (gateway) {
    // Whatever the process left open ends with it.
    gateway->stop();
    if (run.stage) {
      OrderedJson record = gateway_record(args);
      record["gateway_status"] = gateway->status();
      run.stage->keep(kStageGatewayFile, to_pretty(record) + "\n");
    }
  }

  // Judge how it ended and keep what it wrote.
  apply_outcome(report.outcome, spec.runtime, run.result);
  record_output(report, run);

  // Publish the result only of a Run that completed on its own, uncancelled,
  // while the process that started it still lives: that much proves the
  // work itself finished. A failed Run cannot tell a failure of the work
  // from the loss of what the work depended on: an orchestrator that dies
  // takes the task's plan host with it, and the dying process closes its
  // sockets before its children see it gone, so the task's client fails a
  // moment before this process is reparented. Such a Run must run again.
  if (publisher && run.result.state == RunState::kCompleted && !cancel.is_cancelled() &&
      ::getppid() == run.parent) {
    RunResult published = run.result;
    published.warnings = run.warnings.list();
    published.finished_at_unix_ms = unix_millis_now();
    co_await publisher->publish_terminal(published);
  }
}

// A failure of wardel itself, not of the Run's process: worth another attempt.
void apply_internal_failure(std::exception_ptr failure, RunRecord& run) {
  std::string message;
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    message = current_error().render();
  }
  run.result.state = RunState::kFailed;
  run.result.failure =
      RunFailure{RunFailureKind::kInfrastructure, to_valid_utf8("wardel: " + message), true};
}

}  // namespace

int wardel_main(int argc, char** argv) {
  // Taken first: a parent that dies before wardel asks to hear of it shows up
  // as a different parent afterwards.
  pid_t parent = ::getppid();
  block_termination_signals();
  ensure_standard_descriptors();
  // A reader of wardel's own output going away must not kill wardel before it
  // writes its result; the workload gets the default back before exec.
  ::signal(SIGPIPE, SIG_IGN);

  // Read the command line: help and usage errors end here.
  auto parsed =
      parse_command_line(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  if (const auto* exit_now = std::get_if<ExitNow>(&parsed)) return exit_now->status;
  const RunArgs& args = std::get<RunArgs>(parsed);
  log::init_logging(false);

  RunRecord run;
  run.parent = parent;
  run.result.attempt_id = "attempt-" + uuid_v4();
  run.result.started_at_unix_ms = unix_millis_now();

  // Cancel the Run on SIGTERM, SIGINT, or the orchestrator's death (which
  // arrives as SIGTERM).
  asio::io_context io;
  CancelToken cancel;
  asio::signal_set signals(io, SIGTERM, SIGINT);
  unblock_termination_signals();
  signals.async_wait([cancel](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    kLog.info("stopping the Run", {{"signal", signal_name(sig)}});
    cancel.cancel();
  });
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    run.warnings.add(std::string("cannot watch for the parent's exit: ") + std::strerror(errno));
  }
  // Orphans of the Run become wardel's, so that none outlives it.
  if (!become_subreaper()) {
    run.warnings.add(std::string("cannot become the Run's child subreaper: ") +
                     std::strerror(errno));
  }
  if (::getppid() != parent) cancel.cancel();

  // Supervise the Run.
  asio::co_spawn(io, supervise_run(args, cancel, run), [&](std::exception_ptr failure) {
    if (failure) apply_internal_failure(failure, run);
    // Later signals are still caught (and ignored) while the result is written.
    signals.cancel();
  });
  io.run();

  // Write the result: the stage's copy first, so that the result file, the
  // one the caller waits for, comes last.
  run.result.warnings = run.warnings.list();
  run.result.finished_at_unix_ms = unix_millis_now();
  try {
    std::string document = to_pretty(DelegatedRunOutput{run.result}.to_json()) + "\n";
    if (run.stage) run.stage->keep(kStageResultFile, document);
    // Atomic, so the caller never reads half a result, but not fsynced: the
    // caller reads it the moment this process exits and keeps what must last
    // in its own journal; a crash of the machine ends the caller as well.
    write_file_atomic(args.result_file, document, {.mode = 0600});
  } catch (...) {
    std::cerr << "wardel: error: write the RunResult: " << current_error().render() << "\n";
    return kExitFailed;
  }
  return exit_status_for(run.result.state);
}

}  // namespace drovar::wardel

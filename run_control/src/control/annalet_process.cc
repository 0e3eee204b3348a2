#include "control/annalet_process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>
#include <mutex>
#include <vector>

#include "base/async_error.h"
#include "base/env.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "control/storage_location.h"

namespace drovar {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Target kLog("tressel_drovar::control");

// The readiness line is a small object; anything longer is not one.
constexpr std::size_t kReadinessMaxBytes = 64 * 1024;
// A store that fails to start says why in a line or two.
constexpr std::size_t kHeldStderrMaxBytes = 64 * 1024;
// How long a store that exited before readiness is given to close its
// standard error: it has nothing left to write once it has gone.
constexpr std::chrono::seconds kStderrDrainLimit{2};

// The store's standard error on its way to ours. Lines before readiness are
// held, so that a store that fails to start gives its reason as the start's
// error instead of printing it beside a generic one.
struct StderrRelay {
  std::mutex mutex;
  bool passing = false;  // ready: lines go straight through
  bool ended = false;    // the store closed its standard error
  std::vector<std::string> held;
  std::size_t held_bytes = 0;

  void line(std::string text) {
    std::lock_guard lock(mutex);
    if (passing) {
      std::cerr << text << "\n" << std::flush;
    } else if (held_bytes + text.size() <= kHeldStderrMaxBytes) {
      held_bytes += text.size();
      held.push_back(std::move(text));
    }
  }
  // Readiness: what was held goes out, and everything after it.
  void pass() {
    std::lock_guard lock(mutex);
    for (const std::string& text : held) std::cerr << text << "\n";
    std::cerr << std::flush;
    held.clear();
    passing = true;
  }
  // The store's own reason for failing: its last line, the rest passed on.
  std::optional<std::string> reason() {
    std::lock_guard lock(mutex);
    while (!held.empty() && held.back().find_first_not_of(" \t\r") == std::string::npos) {
      held.pop_back();
    }
    if (held.empty()) return std::nullopt;
    std::string last = std::move(held.back());
    held.pop_back();
    for (const std::string& text : held) std::cerr << text << "\n";
    std::cerr << std::flush;
    held.clear();
    passing = true;
    constexpr std::string_view kPrefix = "annalet: error: ";
    if (last.starts_with(kPrefix)) last.erase(0, kPrefix.size());
    return last;
  }
};

asio::awaitable<void> relay_stderr(std::unique_ptr<asio::posix::stream_descriptor> pipe,
                                   std::shared_ptr<StderrRelay> relay) {
  LineReader<asio::posix::stream_descriptor> reader(*pipe, kReadinessMaxBytes, Overlong::kCut);
  try {
    for (;;) {
      LineRead read = co_await reader.read_line();
      if (read.kind == LineRead::Kind::kEnd) break;
      relay->line(std::move(read.text));
    }
  } catch (...) {
    // A read error ends the relay like the end of the stream: the store's
    // own failure, if any, is reported by its exit.
  }
  std::lock_guard lock(relay->mutex);
  relay->ended = true;
}

// Waits, a bounded time, for the store to close its standard error.
asio::awaitable<void> drain(StderrRelay& relay) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  auto until = std::chrono::steady_clock::now() + kStderrDrainLimit;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(relay.mutex);
      if (relay.ended) co_return;
    }
    pause.expires_after(std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

bool has_password(const std::string& control_root) {
  return without_password(control_root) != control_root;
}

asio::awaitable<AnnaletService> start(AnnaletLaunch launch) {
  // A root the store would refuse is refused here, before anything starts.
  parse_storage_location(launch.control_root);
  fs::path self = launch.self_executable;
  if (self.empty()) {
    std::error_code ec;
    self = fs::read_symlink("/proc/self/exe", ec);
  }
  SpawnOptions options;
  options.program = resolve_annalet_binary(launch.binary, self);
  options.args = annalet_serve_args(launch.control_root);
  options.env = launch.env ? *launch.env : environment_map();
  (*options.env)[kAnnaletParentPidVariable] = std::to_string(::getpid());
  options.env->erase(kAnnaletStorageVariable);
  if (has_password(launch.control_root)) (*options.env)[kAnnaletStorageVariable] = launch.control_root;
  options.stdin_mode = Stdio::kNull;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;

  auto executor = co_await asio::this_coro::executor;
  auto process = std::make_shared<AnnaletProcess>(with_context(
      "spawn Annalet serve process " + options.program,
      [&] { return Child::spawn(executor, options); }));

  auto relay = std::make_shared<StderrRelay>();
  if (auto& err = process->stderr_pipe_for_relay()) {
    asio::co_spawn(executor, relay_stderr(std::move(err), relay),
                   log::log_escaped(kLog, "relaying Annalet's standard error failed"));
  }

  // Readiness: the first line of its output, however long it takes.
  auto& out = process->stdout_pipe_for_readiness();
  if (!out) throw Error("Annalet serve stdout unavailable");
  LineReader<asio::posix::stream_descriptor> reader(*out, kReadinessMaxBytes);
  LineRead first = co_await with_context_async("read Annalet serve readiness", reader.read_line());
  if (first.kind == LineRead::Kind::kEnd) {
    co_await drain(*relay);
    if (auto reason = relay->reason()) throw Error(*reason);
    throw Error("Annalet serve process exited before readiness");
  }
  relay->pass();
  if (first.kind == LineRead::Kind::kTooLong) {
    throw line_too_long("Annalet serve readiness", kReadinessMaxBytes);
  }
  ControlEndpoint control = control_endpoint_from_readiness(first.text);

  auto client = std::make_shared<AnnaletControlClient>(control.endpoint, control.auth_token, process);
  co_await client->handshake();
  co_return AnnaletService{std::move(process), std::move(client)};
}

}  // namespace

std::string resolve_annalet_binary(std::string_view configured, const fs::path& self_executable) {
  std::string name(configured);
  if (name.empty() || name.find('/') != std::string::npos || self_executable.empty()) return name;
  std::error_code ec;
  fs::path dir = self_executable.parent_path();
  for (const fs::path& candidate_dir : {dir, dir.parent_path()}) {
    fs::path candidate = candidate_dir / name;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  return name;
}

std::vector<std::string> annalet_serve_args(const std::string& control_root) {
  if (has_password(control_root)) return {"serve", "--control", "127.0.0.1:0"};
  return {"serve", "--storage", control_root, "--control", "127.0.0.1:0"};
}

pid_t AnnaletProcess::pid() { return child_.pid(); }

// Child reaps under its own lock, so this is safe beside a pending stop().
std::optional<ExitStatus> AnnaletProcess::exit_status() { return child_.try_wait(); }

std::unique_ptr<asio::posix::stream_descriptor>& AnnaletProcess::stdout_pipe_for_readiness() {
  return child_.stdout_pipe();
}

std::unique_ptr<asio::posix::stream_descriptor>& AnnaletProcess::stderr_pipe_for_relay() {
  return child_.stderr_pipe();
}

asio::awaitable<ExitStatus> AnnaletProcess::stop(std::chrono::milliseconds grace) {
  co_return co_await child_.terminate(grace);
}

asio::awaitable<AnnaletService> start_annalet(AnnaletLaunch launch) {
  return with_context_async("start Annalet control process", start(std::move(launch)));
}

}  // namespace drovar

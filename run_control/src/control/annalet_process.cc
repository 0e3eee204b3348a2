#include "control/annalet_process.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_error.h"
#include "base/env.h"
#include "base/line_reader.h"
#include "control/storage_location.h"

namespace drovar {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The readiness line is a small object; anything longer is not one.
constexpr std::size_t kReadinessMaxBytes = 64 * 1024;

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
  options.stderr_mode = Stdio::kInherit;

  auto executor = co_await asio::this_coro::executor;
  auto process = std::make_shared<AnnaletProcess>(with_context(
      "spawn Annalet serve process " + options.program,
      [&] { return Child::spawn(executor, options); }));

  // Readiness: the first line of its output, however long it takes.
  auto& out = process->stdout_pipe_for_readiness();
  if (!out) throw Error("Annalet serve stdout unavailable");
  LineReader<asio::posix::stream_descriptor> reader(*out, kReadinessMaxBytes);
  LineRead first = co_await with_context_async("read Annalet serve readiness", reader.read_line());
  if (first.kind == LineRead::Kind::kEnd) throw Error("Annalet serve process exited before readiness");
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

asio::awaitable<ExitStatus> AnnaletProcess::stop(std::chrono::milliseconds grace) {
  co_return co_await child_.terminate(grace);
}

asio::awaitable<AnnaletService> start_annalet(AnnaletLaunch launch) {
  return with_context_async("start Annalet control process", start(std::move(launch)));
}

}  // namespace drovar

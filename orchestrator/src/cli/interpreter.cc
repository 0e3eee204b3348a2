#include "cli/interpreter.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <memory>

#include "base/async_error.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "check/captured_run.h"
#include "job_control/interrupt_watcher.h"

namespace drovar {
namespace asio = boost::asio;

namespace {

constexpr log::Target kLog("tressel_drovar::cli");

// How much of an unusable answer the error shows.
constexpr std::size_t kShownOutput = 200;

constexpr const char* kProbe =
    "import sys; print(sys.executable or ''); print(sys.version.split()[0])";

}  // namespace

std::optional<Interpreter> parse_interpreter_probe(std::string_view out) {
  std::size_t newline = out.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  std::string_view path = out.substr(0, newline);
  std::string_view version = trim_space(out.substr(newline + 1));
  // A path with surrounding blanks or a line break inside would not name the
  // same file when started again: only the plain absolute form is used.
  if (path.empty() || path.front() != '/' || trim_space(path) != path) return std::nullopt;
  if (version.empty() || version.find('\n') != std::string_view::npos) return std::nullopt;
  return Interpreter{std::string(path), std::string(version)};
}

asio::awaitable<Interpreter> probe_interpreter(const std::string& configured, CancelToken cancel,
                                               std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  // The limit cancels the probe's own token; the flag tells a timeout from
  // the caller's cancellation.
  CancelToken probe = cancel.child();
  auto timed_out = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(ex, limit);
  timer.async_wait([probe, timed_out](boost::system::error_code ec) {
    if (ec) return;
    timed_out->store(true);
    probe.cancel();
  });

  std::optional<Error> failure;
  CapturedRun run;
  try {
    run = co_await run_captured(configured, {"-c", kProbe}, std::nullopt, probe);
  } catch (...) {
    failure = current_error();
  }
  timer.cancel();
  if (timed_out->load()) {
    throw Error("no answer within " + std::to_string(limit.count()) + "ms");
  }
  if (failure) {
    if (failure->message() == "interrupted") throw std::move(*failure);
    throw std::move(*failure).with_context("exec " + configured);
  }
  if (!run.status.success()) throw Error(describe_exit(run));
  auto interpreter = parse_interpreter_probe(run.out);
  if (!interpreter) {
    std::string_view shown = trim_space(run.out).substr(0, kShownOutput);
    throw Error("printed no usable sys.executable and version (got " + quoted(shown) + ")");
  }
  co_return *interpreter;
}

asio::awaitable<Interpreter> ask_interpreter(const std::string& configured) {
  CancelToken interrupted;
  auto watcher = InterruptWatcher::start(co_await asio::this_coro::executor, interrupted);
  std::optional<Error> failure;
  std::optional<Interpreter> interpreter;
  try {
    interpreter = co_await probe_interpreter(configured, interrupted);
  } catch (...) {
    failure = current_error();
  }
  co_await watcher.stop();
  if (failure) throw std::move(*failure);
  co_return std::move(*interpreter);
}

asio::awaitable<std::string> resolve_interpreter(const std::string& configured) {
  Interpreter interpreter = co_await with_context_async(
      "resolve Python interpreter " + configured, ask_interpreter(configured));
  kLog.debug("python interpreter",
             {{"configured", configured}, {"path", interpreter.path}, {"version", interpreter.version}});
  co_return interpreter.path;
}

}  // namespace drovar

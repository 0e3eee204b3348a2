#include "check/captured_run.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <variant>

#include "base/error.h"
#include "base/text.h"

namespace drovar {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// A probe that is interrupted gets this long to exit before it is killed.
constexpr std::chrono::milliseconds kProbeTerminationGrace{2000};

}  // namespace

asio::awaitable<CapturedRun> run_captured(std::string program, std::vector<std::string> args,
                                          std::optional<std::map<std::string, std::string>> env,
                                          CancelToken cancel) {
  auto ex = co_await asio::this_coro::executor;
  SpawnOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  options.env = std::move(env);
  options.stdin_mode = Stdio::kNull;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  Child child = Child::spawn(ex, options);

  // The wait reports its failure as a value, for the same reason as read_all.
  auto settled_wait = [&]() -> asio::awaitable<std::variant<ExitStatus, Error>> {
    try {
      co_return co_await child.wait();
    } catch (...) {
      co_return current_error();
    }
  };
  auto wait_or_terminate = [&]() -> asio::awaitable<std::variant<ExitStatus, Error>> {
    auto raced = co_await (settled_wait() || cancel.wait());
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    co_await child.terminate(kProbeTerminationGrace);
    co_return Error("interrupted");
  };
  auto [out, err, status] =
      co_await (read_to_end(std::move(child.stdout_pipe())) &&
                read_to_end(std::move(child.stderr_pipe())) && wait_or_terminate());
  if (auto* e = std::get_if<Error>(&status)) throw std::move(*e);
  if (auto* e = std::get_if<Error>(&out)) throw e->with_context("read standard output");
  if (auto* e = std::get_if<Error>(&err)) throw e->with_context("read standard error");
  co_return CapturedRun{std::get<ExitStatus>(status), std::move(std::get<std::string>(out)),
                        std::move(std::get<std::string>(err))};
}

std::string describe_exit(const CapturedRun& run) {
  std::string code =
      run.status.signal == 0 ? "Some(" + std::to_string(run.status.code) + ")" : "None";
  return "exit " + code + ": " + std::string(trim_space(run.err));
}

}  // namespace drovar

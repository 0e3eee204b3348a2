#include "check/captured_run.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <variant>

#include "base/child_run.h"
#include "base/error.h"
#include "base/text.h"

namespace drovar {
namespace asio = boost::asio;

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
  ChildEnd end = co_await run_child_to_end(child, std::move(cancel), kProbeTerminationGrace);
  if (end.terminated) throw Error("interrupted");
  if (auto* e = std::get_if<Error>(&end.status)) throw std::move(*e);
  if (auto* e = std::get_if<Error>(&end.out)) throw e->with_context("read standard output");
  if (auto* e = std::get_if<Error>(&end.err)) throw e->with_context("read standard error");
  co_return CapturedRun{std::get<ExitStatus>(end.status), std::move(std::get<std::string>(end.out)),
                        std::move(std::get<std::string>(end.err))};
}

std::string describe_exit(const CapturedRun& run) {
  std::string code =
      run.status.signal == 0 ? "Some(" + std::to_string(run.status.code) + ")" : "None";
  return "exit " + code + ": " + std::string(trim_space(run.err));
}

}  // namespace drovar

#include "base/child_run.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async_error.h"

namespace drovar {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

struct Exit {
  std::variant<ExitStatus, Error> status;
  bool terminated = false;
};

// The wait reports its failure as a value, for the same reason as read_to_end:
// raced with `&&` beside the readers, a throwing branch would cancel them.
asio::awaitable<Exit> wait_or_terminate(Child& child, CancelToken cancel,
                                        std::chrono::milliseconds grace) {
  std::optional<Error> failure;
  try {
    auto raced = co_await (settle(child.wait()) || cancel.wait());
    if (raced.index() == 0) {
      auto& settled = std::get<0>(raced);
      if (settled.error) co_return Exit{std::move(*settled.error), false};
      co_return Exit{*settled.value, false};
    }
    co_return Exit{co_await child.terminate(grace), true};
  } catch (...) {
    failure = current_error();
  }
  co_return Exit{std::move(*failure), false};
}

}  // namespace

asio::awaitable<ChildEnd> run_child_to_end(Child& child, CancelToken cancel,
                                           std::chrono::milliseconds grace) {
  auto [out, err, exit] =
      co_await (read_to_end(std::move(child.stdout_pipe())) &&
                read_to_end(std::move(child.stderr_pipe())) &&
                wait_or_terminate(child, std::move(cancel), grace));
  co_return ChildEnd{std::move(exit.status), std::move(out), std::move(err), exit.terminated};
}

}  // namespace drovar

#include "cli/dispatch.h"

#include "base/error.h"
#include "cli/run_command.h"

namespace drovar {
namespace {

// The check report and the produce command are not part of this release yet.
// They fail loudly, so no one mistakes a skipped command for a successful one.
boost::asio::awaitable<int> check_command(const DrovarArgs&) {
  throw Error("run --check: not built yet in this release");
  co_return 1;
}

boost::asio::awaitable<int> produce_command(const ProduceArgs&) {
  throw Error("produce: not built yet in this release");
  co_return 1;
}

}  // namespace

boost::asio::awaitable<int> dispatch_command(const Cli& cli) {
  if (const auto* produce = std::get_if<ProduceArgs>(&cli.command)) {
    co_return co_await produce_command(*produce);
  }
  const auto& run = std::get<DrovarArgs>(cli.command);
  if (run.check) co_return co_await check_command(run);
  co_return co_await run_command(run);
}

}  // namespace drovar

// Routes a parsed command line to its command.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/args.h"

namespace drovar {

// `run --check` goes to the check report with the arguments as they are,
// `run` to the run command, `produce` to the produce command. Yields the exit
// status; machinery failures are thrown as Error.
boost::asio::awaitable<int> dispatch_command(const Cli& cli);

}  // namespace drovar

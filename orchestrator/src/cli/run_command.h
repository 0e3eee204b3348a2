// The top level of `drovar run` (without --check): its start-up steps in order,
// one call each.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/args.h"

namespace drovar {

// Runs the plan and yields the exit status: 0 when every task of this run
// succeeded, else 1. Machinery failures are thrown as Error.
boost::asio::awaitable<int> run_command(const DrovarArgs& args);

}  // namespace drovar

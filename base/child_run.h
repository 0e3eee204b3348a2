// Running a started child to its end: both of its outputs read whole while
// its exit is awaited, and the wait raced against a cancel token that
// terminates it. The run supervisor's launcher and check mode's probes both
// run their children through here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <variant>

#include "base/cancel_token.h"
#include "base/error.h"
#include "base/process.h"

namespace drovar {

struct ChildEnd {
  // How the child ended, or why its exit could not be awaited.
  std::variant<ExitStatus, Error> status;
  // Standard output and standard error, whole, or why they could not be read.
  std::variant<std::string, Error> out;
  std::variant<std::string, Error> err;
  // True when `cancel` came first and the child was terminated; `status` is
  // then how it ended after SIGTERM (or SIGKILL).
  bool terminated = false;
};

// Reads `child`'s standard output and standard error (both Stdio::kPipe) to
// their end and awaits its exit. Cancelling `cancel` sends SIGTERM, gives the
// child `grace` to exit, then kills it. Never throws for the child's sake:
// every failure is in the returned value, so that one failing part (a read,
// the wait) never loses what the others found.
boost::asio::awaitable<ChildEnd> run_child_to_end(Child& child, CancelToken cancel,
                                                  std::chrono::milliseconds grace);

}  // namespace drovar

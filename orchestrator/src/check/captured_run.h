// Runs a short-lived helper process to its end and keeps everything it wrote:
// the interpreter and execute probes of check mode.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_token.h"
#include "base/process.h"

namespace drovar {

struct CapturedRun {
  ExitStatus status;
  std::string out;  // standard output, whole
  std::string err;  // standard error, whole
};

// Starts `program` with `args` (and `env` as its whole environment when set),
// reads both output streams to their end and waits for the exit. Throws Error
// when the program cannot be started, its output cannot be read or its exit
// cannot be awaited. Cancelling `cancel` terminates the child and throws
// Error("interrupted"), so Ctrl-C never waits on a plan that hangs at import.
boost::asio::awaitable<CapturedRun> run_captured(
    std::string program, std::vector<std::string> args,
    std::optional<std::map<std::string, std::string>> env, CancelToken cancel);

// "exit Some(2): {stderr}" for a process that exited with status 2, or
// "exit None: {stderr}" for one ended by a signal; standard error is trimmed.
std::string describe_exit(const CapturedRun& run);

}  // namespace drovar

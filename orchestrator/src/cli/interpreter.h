// The Python interpreter a command uses, asked once for its own path.
//
// `--python` (else TRESSEL_PYTHON, else "python3") may name a bare command
// that a search of PATH finds, a virtualenv's link or a version manager's
// shell shim. Every plan host, plan emitter and task starts the interpreter
// again, so a shim would be paid for at every start. Instead the configured
// interpreter is started once, in this process's working directory and with
// its environment (a virtualenv keeps its own path, a version manager's
// per-directory choice holds), and asked for `sys.executable`; everything
// after that starts the absolute path it answered.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel_token.h"

namespace drovar {

struct Interpreter {
  std::string path;     // absolute, as the interpreter reported sys.executable
  std::string version;  // "3.11.2": sys.version up to its first blank
};

// What the probe prints: sys.executable on the first line, the version on the
// second. Nothing when the text does not hold an absolute path and a version
// (a frozen or embedded interpreter may report an empty sys.executable).
std::optional<Interpreter> parse_interpreter_probe(std::string_view out);

// A healthy interpreter answers well within this even on a loaded machine;
// one that does not is taken as hanging.
inline constexpr std::chrono::milliseconds kInterpreterProbeLimit{30000};

// Starts `configured` once with the probe and returns what it reported.
// Throws Error when it cannot be started ("exec {configured}: {cause}"),
// exits unsuccessfully ("exit Some(2): {stderr}"), prints nothing usable, or
// does not answer within `limit` (it is then terminated). Cancelling `cancel`
// terminates it and throws Error("interrupted").
boost::asio::awaitable<Interpreter> probe_interpreter(
    const std::string& configured, CancelToken cancel = CancelToken(),
    std::chrono::milliseconds limit = kInterpreterProbeLimit);

// probe_interpreter as a command asks it, before anything else has started:
// Ctrl-C (or SIGTERM) meanwhile terminates the probe, which runs in a process
// group of its own and would otherwise outlive drovar, and fails with
// Error("interrupted").
boost::asio::awaitable<Interpreter> ask_interpreter(const std::string& configured);

// ask_interpreter for a command that cannot start without it: the failure
// names the interpreter that was tried ("resolve Python interpreter python3:
// …"). Logs the answer at debug level and returns the absolute path.
boost::asio::awaitable<std::string> resolve_interpreter(const std::string& configured);

}  // namespace drovar

// Starting the run-control store (`annalet serve`) for a run and connecting
// to it.
//
//   AnnaletService store = co_await start_annalet({.binary = settings.annalet_binary,
//                                                   .control_root = settings.control_root});
//   co_await store.client->acquire_lease(...);
//   ...
//   co_await store.process->stop();   // or drop it: the process is killed
//
// The store dies with this process: it is told this process's id
// (kAnnaletParentPidVariable) and asks the kernel for SIGTERM when its parent
// goes. The kernel ties that to the spawning *thread*, so start the store
// from a thread that lives as long as the run (a runtime thread, not a
// short-lived blocking-pool thread).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/process.h"
#include "control/control_client.h"

namespace drovar {

// Set in the store's environment to the spawning process's id: the store then
// exits when that process does.
inline constexpr const char* kAnnaletParentPidVariable = "TRESSEL_ANNALET_PARENT_PID";

// Set in the store's environment to the storage root when the root carries a
// password, which on the command line every user of the machine could read.
inline constexpr const char* kAnnaletStorageVariable = "TRESSEL_ANNALET_STORAGE";

struct AnnaletLaunch {
  // `--annalet-binary` / TRESSEL_ANNALET_BIN; resolved by resolve_annalet_binary.
  std::string binary = "annalet";
  // The storage root handed to `--storage` unchanged: a path or a URI.
  std::string control_root;
  // The orchestrator's own executable, whose directory (and its parent) holds
  // the companions; empty: /proc/self/exe.
  std::filesystem::path self_executable;
  // The store's environment; this process's environment when unset.
  std::optional<std::map<std::string, std::string>> env;
};

// A bare name (no "/") is looked for in the directory of `self_executable`,
// then in that directory's parent; when neither holds such a file, the bare
// name is returned to be found on the search path. A path is returned as is.
std::string resolve_annalet_binary(std::string_view configured,
                                   const std::filesystem::path& self_executable);

// The arguments after the program name: serve --storage ROOT --control 127.0.0.1:0,
// without --storage when the root carries a password (it goes in
// kAnnaletStorageVariable instead).
std::vector<std::string> annalet_serve_args(const std::string& control_root);

// The store's process. Dropping it kills the process (SIGKILL) and reaps it.
class AnnaletProcess final : public ControlProcessStatus {
 public:
  explicit AnnaletProcess(Child child) : child_(std::move(child)) {}

  pid_t pid();
  // Any thread.
  // Reaps without waiting; nothing while the process runs.
  std::optional<ExitStatus> exit_status() override;
  // SIGTERM (the store finishes the request in progress), up to `grace`, then
  // SIGKILL. Idempotent.
  boost::asio::awaitable<ExitStatus> stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

  // The store's standard output, read once for the readiness line.
  std::unique_ptr<boost::asio::posix::stream_descriptor>& stdout_pipe_for_readiness();
  // The store's standard error, taken once by the relay to ours.
  std::unique_ptr<boost::asio::posix::stream_descriptor>& stderr_pipe_for_relay();

 private:
  Child child_;
};

struct AnnaletService {
  std::shared_ptr<AnnaletProcess> process;
  std::shared_ptr<AnnaletControlClient> client;
};

// Checks the control root (a directory, a file:// or postgresql:// URI; any
// other scheme is an error naming these), spawns the store ("spawn Annalet
// serve process <executable>: …"), waits for
// its readiness line without a time limit, checks it, and performs the `ping`
// handshake. Every failure carries the context "start Annalet control process";
// a store that fails to start is killed. The store's standard error reaches
// ours line by line, but what it writes before it is ready is held back: a
// store that exits before readiness fails the start with its own last line
// ("open run-control store …: …", without its "annalet: error: " prefix),
// the lines before it passed on as they were.
boost::asio::awaitable<AnnaletService> start_annalet(AnnaletLaunch launch);

}  // namespace drovar

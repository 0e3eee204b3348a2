#include "annalet/src/serve.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "annalet/src/command_line.h"
#include "annalet/src/control_server.h"
#include "annalet/src/control_store.h"
#include "base/error.h"
#include "base/log.h"
#include "base/text.h"
#include "control/annalet_process.h"
#include "control/control_protocol.h"

namespace drovar::annalet {
namespace {
namespace asio = boost::asio;

constexpr log::Target kLog("annalet::serve");

// With the parent's id in the environment, the store goes when its parent
// does: SIGTERM on the parent's death, which finishes the request in progress
// like any other stop. Returns false when the parent is already gone.
bool watch_parent() {
  const char* text = std::getenv(kAnnaletParentPidVariable);
  if (text == nullptr) return true;
  auto expected = parse_decimal_u64(text);
  if (!expected) {
    kLog.warn("ignoring an unreadable parent process id", {{"value", text}});
    return true;
  }
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
    kLog.warn("cannot watch for the parent's exit", {{"errno", errno}});
  }
  // The parent may have died before the watch was set: then this process was
  // already handed to another.
  return static_cast<std::uint64_t>(::getppid()) == *expected;
}

int serve(const ServeArgs& args, const sigset_t& termination) {
  // Listen on loopback only.
  auto listen = with_context("parse --control", [&] { return parse_socket_address(args.control); });
  if (!is_loopback_address(listen.address())) {
    throw Error("--control must be a loopback address (127.0.0.0/8 or ::1), got " + args.control);
  }

  // Open the store, once the arguments are known to be good.
  std::unique_ptr<ControlStore> store = open_control_store(args.storage);
  asio::io_context io(1);
  ControlServer server(io, *store, fresh_auth_token(), listen);

  // Stop on SIGTERM or SIGINT, after the request in progress: handlers run on
  // the one thread that also answers requests, so none is cut off midway.
  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    kLog.info("stopping", {{"signal", sig}});
    server.stop();
  });
  ::sigprocmask(SIG_UNBLOCK, &termination, nullptr);

  // Serve, then announce readiness: a client may connect as soon as it reads it.
  server.start();
  auto endpoint = server.local_endpoint();
  std::string host = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]"
                                                 : endpoint.address().to_string();
  // The token from the server itself, so the line and the check agree.
  ServeReady ready{kControlProtocolVersion,
                   ServeReadyControl{host + ":" + std::to_string(endpoint.port()), server.token()}};
  std::string line = encode_serve_ready(ready) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    throw Error("write the readiness line to standard output");
  }

  io.run();
  return kExitOk;
}

}  // namespace

int annalet_main(int argc, char** argv) {
  // Blocked until the signal set listens, so an early SIGTERM is not lost.
  sigset_t termination;
  sigemptyset(&termination);
  sigaddset(&termination, SIGTERM);
  sigaddset(&termination, SIGINT);
  ::sigprocmask(SIG_BLOCK, &termination, nullptr);
  // A client that goes away mid-answer is its own loss, never the store's.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  // A root that carries a password comes in the environment, out of sight of
  // other users' process listings.
  if (const char* storage = std::getenv(kAnnaletStorageVariable); storage && *storage) {
    args.push_back(std::string("--storage=") + storage);
  }
  auto parsed = parse_command_line(args, std::cout, std::cerr);
  if (const auto* exit_now = std::get_if<ExitNow>(&parsed)) return exit_now->status;
  log::init_logging(false);
  if (!watch_parent()) return kExitFailed;

  try {
    return serve(std::get<ServeArgs>(parsed), termination);
  } catch (...) {
    std::cerr << "annalet: error: " << current_error().render() << "\n";
    return kExitFailed;
  }
}

}  // namespace drovar::annalet

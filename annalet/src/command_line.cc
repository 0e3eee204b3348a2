#include "annalet/src/command_line.h"

#include <optional>
#include <ostream>

namespace drovar::annalet {
namespace {

constexpr std::string_view kMainHelp =
    R"(annalet: the run-control store: Run leases, Attempts and commits, kept durably

Usage: annalet <COMMAND>

Commands:
  serve       Serve the control protocol for one storage root

Options:
  -h, --help  Print help (see also: annalet serve --help)
)";

constexpr std::string_view kServeHelp =
    R"(Serve the control protocol for one storage root

Usage: annalet serve --storage ROOT [--control HOST:PORT]

Keeps Run leases, Attempt records and Run commits. A directory ROOT holds them in
SQLite under ROOT/run-control/ (WAL journal, one transaction per request, each in the
log before its answer; a Run commit or trajectory is on disk before its answer, and
makes every earlier write durable with it); several annalet processes on this machine
may serve it, SQLite's locks ordering their writes. A postgresql:// URI keeps them in
that database, shared by annalet processes on any number of hosts: its transactions
grant each lease once, and its clock judges when leases expire. The tables are
created on first use.

Once listening, prints one readiness line on standard output:
  {"version":2,...,"control":{"endpoint":"127.0.0.1:PORT","auth_token":"…"},...}
Every request must carry that auth_token; the token is fresh for every start.
Requests and responses are single JSON lines of at most 8388608 bytes, one
request per TCP connection.

Options:
  --storage ROOT        Storage root: a directory path or a file:// URI (created when
                        missing), or a postgresql://[USER@]HOST[:PORT]/DB URI. Other URI
                        schemes are refused. A database password comes from libpq's own
                        sources: PGPASSWORD, ~/.pgpass, a PGSERVICE entry or the URI
                        (visible to other users of this machine there).
  --control HOST:PORT   Address to listen on; must be loopback (127.0.0.0/8 or [::1]).
                        Port 0 picks a free port. [default: 127.0.0.1:0]
  -h, --help            Print help

Environment:
  TRESSEL_ANNALET_PARENT_PID  When set to the parent's process id (drovar sets it),
                              annalet exits as soon as that parent is gone.
  TRESSEL_ANNALET_STORAGE     The storage root, in place of --storage (drovar puts a
                              root that carries a password here).
  TRESSEL_LOG                 Log filter, e.g. "annalet=debug".

SIGTERM and SIGINT stop the server: the request in progress is answered first.
Exit status: 0 stopped by a signal, 1 failed to start or serve, 2 usage error.
)";

constexpr std::string_view kUsageHint = "Run 'annalet serve --help' for usage.\n";

bool is_help(std::string_view word) { return word == "-h" || word == "--help"; }

ExitNow usage_error(std::ostream& err, const std::string& message) {
  err << "annalet: error: " << message << "\n" << kUsageHint;
  return ExitNow{kExitUsage};
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  if (args.empty()) {
    err << "annalet: error: a command is required\n" << kMainHelp;
    return ExitNow{kExitUsage};
  }
  if (is_help(args[0])) {
    out << kMainHelp;
    return ExitNow{kExitOk};
  }
  if (args[0] != "serve") return usage_error(err, "unknown command '" + args[0] + "'");

  ServeArgs serve;
  std::optional<std::string> storage, control;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (is_help(word)) {
      out << kServeHelp;
      return ExitNow{kExitOk};
    }
    std::string_view name = word.substr(0, word.find('='));
    std::optional<std::string>* slot = name == "--storage"   ? &storage
                                       : name == "--control" ? &control
                                                             : nullptr;
    if (slot == nullptr) return usage_error(err, "unexpected argument '" + std::string(word) + "'");
    if (slot->has_value()) {
      return usage_error(err, "'" + std::string(name) + "' given more than once");
    }
    std::string value;
    if (name.size() < word.size()) {
      value = word.substr(name.size() + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return usage_error(err, "'" + std::string(name) + "' needs a value");
    }
    if (value.empty()) return usage_error(err, "'" + std::string(name) + "' needs a non-empty value");
    *slot = std::move(value);
  }
  if (!storage) return usage_error(err, "the required option '--storage ROOT' was not given");
  serve.storage = *storage;
  if (control) serve.control = *control;
  return serve;
}

}  // namespace drovar::annalet

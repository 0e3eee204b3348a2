#include "annalet/src/command_line.h"

#include <cctype>
#include <optional>
#include <ostream>

#include "base/error.h"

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

Keeps Run leases, Attempt records and Run commits in SQLite under ROOT/run-control/
(WAL journal, one transaction per request, each in the log before its answer; a Run
commit or trajectory is on disk before its answer, and makes every earlier write durable
with it). Several annalet processes may serve the same root: SQLite's locks order their
writes.

Once listening, prints one readiness line on standard output:
  {"version":2,...,"control":{"endpoint":"127.0.0.1:PORT","auth_token":"…"},...}
Every request must carry that auth_token; the token is fresh for every start.
Requests and responses are single JSON lines of at most 8388608 bytes, one
request per TCP connection.

Options:
  --storage ROOT        Storage root: a directory path or a file:// URI (created when
                        missing). Other URI schemes are refused.
  --control HOST:PORT   Address to listen on; must be loopback (127.0.0.0/8 or [::1]).
                        Port 0 picks a free port. [default: 127.0.0.1:0]
  -h, --help            Print help

Environment:
  TRESSEL_ANNALET_PARENT_PID  When set to the parent's process id (drovar sets it),
                              annalet exits as soon as that parent is gone.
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

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text, std::string_view uri) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    // A NUL would cut the path short where the operating system reads it.
    if (hi < 0 || lo < 0 || hi * 16 + lo == 0) {
      throw Error("invalid percent-escape in storage URI `" + std::string(uri) + "`");
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The scheme of "scheme://…", or nothing for a plain path.
std::optional<std::string_view> uri_scheme(std::string_view s) {
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = s.substr(0, sep);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  return scheme;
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

std::filesystem::path storage_root_path(std::string_view storage) {
  auto scheme = uri_scheme(storage);
  if (!scheme) return std::filesystem::path(std::string(storage));
  std::string lower;
  for (char c : *scheme) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower != "file") {
    throw Error("unsupported storage URI scheme `" + std::string(*scheme) + "` in `" +
                std::string(storage) +
                "`: annalet keeps its records on a local file system; give a path or a file:// URI");
  }
  std::string_view rest = storage.substr(scheme->size() + 3);
  // file://HOST/path: only the local host may be named.
  auto slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") {
    throw Error("storage URI `" + std::string(storage) + "` names host `" + std::string(host) +
                "`: only local file:// URIs are served");
  }
  if (slash == std::string_view::npos) {
    throw Error("storage URI `" + std::string(storage) + "` has no path");
  }
  return std::filesystem::path(percent_decoded(rest.substr(slash), storage));
}

}  // namespace drovar::annalet

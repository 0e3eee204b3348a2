#include "wardel/src/command_line.h"

#include <ostream>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "wardel/src/gateway.h"

namespace drovar::wardel {
namespace {

constexpr std::string_view kMainHelp =
    R"(wardel: supervises one Run: starts its process, enforces its limits and reports its result

Usage: wardel <COMMAND>

Commands:
  run         Run the process described by a RunSpec and write its RunResult

Options:
  -h, --help  Print help (see also: wardel run --help)
)";

constexpr std::string_view kRunHelp =
    R"(Run the process described by a RunSpec and write its RunResult

Usage: wardel run [EXTRA]... --spec PATH --result-file PATH [OPTIONS]

Reads the RunSpec (run-spec.json), registers the Run with its Supervisor when the RunSpec
names one, runs its process (program, args, cwd, env, stream modes, resource limits,
timeout) and always writes {"result": RunResult} to the result file, atomically, before
exiting. A Supervisor that cannot be reached is a warning in the result, never a failed Run.

Arguments:
  [EXTRA]...                   Extra words, recorded in the stage

Options:
  --spec PATH                  RunSpec to run (run-spec.json)
  --result-file PATH           Where to write the RunResult (run-result.json)
  --stage DIR                  Stage directory, created (0700) when missing: keeps
                               run-spec.json, run-result.json, stdout.log, stderr.log,
                               gateway.json and supervisor.json of the latest attempt (0600)
  --gateway-mode MODE          "capture": serve the Run an HTTP forward proxy (plain requests
                               and CONNECT tunnels) through HTTP_PROXY, HTTPS_PROXY and their
                               lowercase forms, whose URL carries a fresh credential that
                               every request must send (Proxy-Authorization), held to the
                               network quota its Supervisor grants, each exchange recorded in
                               gateway-exchanges.ndjson in the stage; "off": no gateway
  --gateway-level LEVEL        What each exchange record holds: "dialogue" (default; with the
                               request and response heads of plain HTTP) or "exchange"
  --gateway-admin-listen ADDR  IP:PORT answering GET /status with the gateway's counters
  --overlaynet-listen ADDR     IP:PORT the gateway listens on (default 127.0.0.1:0)
  -h, --help                   Print help

SIGTERM, SIGINT and the death of the parent process stop the Run: its process group gets
SIGTERM, then SIGKILL after termination_grace_ms, and the Run ends cancelled. However the
Run ends, processes it left outside its group (a new session, a double fork) are killed.

Exit status: 0 completed, 1 failed (or the result file could not be written), 2 usage error,
130 cancelled.
)";

constexpr std::string_view kUsageHint = "Run 'wardel run --help' for usage.\n";

bool is_help(std::string_view word) { return word == "-h" || word == "--help"; }

// Everything the parser fills before the paths are checked.
struct RunFields {
  RunArgs run;
  std::optional<std::string> spec;
  std::optional<std::string> result_file;
  std::optional<std::string> stage;
};

// Where an option's value goes; null for an unknown option.
std::optional<std::string>* option_slot(std::string_view name, RunFields& f) {
  if (name == "--spec") return &f.spec;
  if (name == "--result-file") return &f.result_file;
  if (name == "--stage") return &f.stage;
  if (name == "--gateway-mode") return &f.run.gateway.mode;
  if (name == "--gateway-level") return &f.run.gateway.level;
  if (name == "--gateway-admin-listen") return &f.run.gateway.admin_listen;
  if (name == "--overlaynet-listen") return &f.run.gateway.overlaynet_listen;
  return nullptr;
}

ExitNow usage_error(std::ostream& err, const std::string& message) {
  err << "wardel: error: " << message << "\n" << kUsageHint;
  return ExitNow{kExitUsage};
}

ParseOutcome parse_run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  RunFields f;
  bool only_extras = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (only_extras || !word.starts_with("-") || word == "-") {
      f.run.extra_args.emplace_back(word);
      continue;
    }
    if (word == "--") {
      only_extras = true;
      continue;
    }
    if (is_help(word)) {
      out << kRunHelp;
      return ExitNow{kExitCompleted};
    }
    std::string_view name = word.substr(0, word.find('='));
    auto* slot = option_slot(name, f);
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
    if (value.empty()) {
      return usage_error(err, "'" + std::string(name) + "' needs a non-empty value");
    }
    *slot = std::move(value);
  }
  if (!f.spec) return usage_error(err, "the required option '--spec PATH' was not given");
  if (!f.result_file) {
    return usage_error(err, "the required option '--result-file PATH' was not given");
  }
  const GatewayOptions& gateway = f.run.gateway;
  if (gateway.mode && *gateway.mode != "capture" && *gateway.mode != "off") {
    return usage_error(err, "'--gateway-mode' must be capture or off, got '" + *gateway.mode + "'");
  }
  if (gateway.level && *gateway.level != kLevelDialogue && *gateway.level != kLevelExchange) {
    return usage_error(
        err, "'--gateway-level' must be dialogue or exchange, got '" + *gateway.level + "'");
  }
  for (const auto& [name, value] : {std::pair{"--gateway-admin-listen", &gateway.admin_listen},
                                    std::pair{"--overlaynet-listen", &gateway.overlaynet_listen}}) {
    if (!*value) continue;
    try {
      parse_listen_address(**value);
    } catch (const Error& e) {
      return usage_error(err, "'" + std::string(name) + "': " + e.render());
    }
  }
  f.run.spec = *f.spec;
  f.run.result_file = *f.result_file;
  if (f.stage) f.run.stage = *f.stage;
  return std::move(f.run);
}

}  // namespace

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  if (args.empty()) {
    err << "wardel: error: a command is required\n" << kMainHelp;
    return ExitNow{kExitUsage};
  }
  if (is_help(args[0])) {
    out << kMainHelp;
    return ExitNow{kExitCompleted};
  }
  if (args[0] != "run") {
    err << "wardel: error: unknown command '" << args[0] << "'\n" << kMainHelp;
    return ExitNow{kExitUsage};
  }
  return parse_run(args, out, err);
}

}  // namespace drovar::wardel

// The command line of wardel, as plain records.
//
//   wardel run [EXTRA...] --spec PATH --result-file PATH [--stage DIR]
//              [--gateway-mode M] [--gateway-level L]
//              [--gateway-admin-listen ADDR] [--overlaynet-listen ADDR]
//
// Options take their value as the next word or after "=". A word after "--"
// is always an extra argument. Nothing here reads files or starts anything.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace drovar::wardel {

// Exit statuses of wardel. Whoever started it reads `run-result.json` first;
// these only summarise the Run's state for a human or a shell script.
inline constexpr int kExitCompleted = 0;
inline constexpr int kExitFailed = 1;  // also: the result file could not be written
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCancelled = 130;

// The capture gateway's options (gateway.h); they are also recorded in the
// stage so that a Run's workspace shows how it was started.
struct GatewayOptions {
  std::optional<std::string> mode;               // --gateway-mode, e.g. "capture"
  std::optional<std::string> level;              // --gateway-level, e.g. "dialogue"
  std::optional<std::string> admin_listen;       // --gateway-admin-listen HOST:PORT
  std::optional<std::string> overlaynet_listen;  // --overlaynet-listen HOST:PORT
};

struct RunArgs {
  // Words that are not options, and every word after "--"; kept in the stage.
  std::vector<std::string> extra_args;
  // The RunSpec to run.
  std::filesystem::path spec;
  // Where the DelegatedRunOutput goes; its directory must exist.
  std::filesystem::path result_file;
  // The Run's stage directory, created when missing.
  std::optional<std::filesystem::path> stage;
  GatewayOptions gateway;
};

// Help was printed (status 0) or a usage error was (status 2): end the process.
struct ExitNow {
  int status = 0;
};

using ParseOutcome = std::variant<RunArgs, ExitNow>;

// Parses `args` (argv without the program name). Help goes to `out`, usage
// errors to `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

}  // namespace drovar::wardel

// The command line of annalet, as plain records.
//
//   annalet serve --storage ROOT [--control HOST:PORT]
//
// Options take their value as the next word or after "=". Nothing here opens
// files or sockets.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace drovar::annalet {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct ServeArgs {
  std::string storage;                  // a path, a file:// or postgresql:// URI, as given
  std::string control = "127.0.0.1:0";  // the loopback address to listen on
};

// Help was printed (status 0) or a usage error was (status 2): end the process.
struct ExitNow {
  int status = 0;
};

using ParseOutcome = std::variant<ServeArgs, ExitNow>;

// Parses `args` (argv without the program name). Help goes to `out`, usage
// errors to `err`.
ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err);

// Where the records live under a storage root.
inline std::filesystem::path run_control_dir(const std::filesystem::path& root) {
  return root / "run-control";
}

}  // namespace drovar::annalet

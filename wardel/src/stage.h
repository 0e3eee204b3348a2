// The Run's stage directory: what a later reader (a person, `produce`) finds
// of the latest attempt. Each file is replaced whole and atomically:
//
//   run-spec.json    the RunSpec as given, byte for byte
//   gateway.json     the gateway options and extra arguments of the command line,
//                    and once the Run ended the capture gateway's counters
//   gateway-exchanges.ndjson  one line per exchange through the capture gateway
//   supervisor.json  the Supervisor session: registration and granted quotas
//   stdout.log       captured standard output (the kept part), when captured
//   stderr.log       captured standard error (the kept part), when captured
//   run-result.json  the DelegatedRunOutput, as in the result file
//
// The stage is a copy: failing to write it is a warning, never a failed Run.
// Its files may hold secrets (the RunSpec's token and environment, whatever
// the Run printed), so each is 0600, and a stage directory wardel creates is
// 0700.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "wardel/src/command_line.h"
#include "wardel/src/warnings.h"

namespace drovar::wardel {

inline constexpr std::string_view kStageSpecFile = "run-spec.json";
inline constexpr std::string_view kStageGatewayFile = "gateway.json";
inline constexpr std::string_view kStageSupervisorFile = "supervisor.json";
inline constexpr std::string_view kStageStdoutFile = "stdout.log";
inline constexpr std::string_view kStageStderrFile = "stderr.log";
inline constexpr std::string_view kStageResultFile = "run-result.json";
inline constexpr std::string_view kStageExchangesFile = "gateway-exchanges.ndjson";

class Stage {
 public:
  // Creates `dir` with its parents and removes the files an earlier attempt
  // left, so that nothing there can be mistaken for this attempt's. Nothing
  // (and a warning) when the directory cannot be made.
  static std::optional<Stage> open(const std::filesystem::path& dir, Warnings& warnings);

  // Replaces the stage file `name` with `content`; a failure is a warning.
  void keep(std::string_view name, std::string_view content);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  Stage(std::filesystem::path dir, Warnings& warnings)
      : dir_(std::move(dir)), warnings_(&warnings) {}

  std::filesystem::path dir_;
  Warnings* warnings_;
};

// The content of gateway.json.
OrderedJson gateway_record(const RunArgs& args);

}  // namespace drovar::wardel

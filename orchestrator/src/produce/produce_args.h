// Arguments of `drovar produce`, as the command line gives them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drovar {

// Arguments of `drovar produce`.
struct ProduceArgs {
  // Python planner defining plan(), or a JSON manifest.
  std::filesystem::path planner;
  // Root holding one workspace per Run.
  std::filesystem::path output;
  // Most Runs at once.
  std::uint64_t parallelism = 4;
  // Disable the capture Gateway.
  bool no_capture = false;
  // Job-wide network limit as typed (such as "10mbps"); the produce command
  // turns it into bytes per second.
  std::optional<std::string> cluster_network_limit;
  // Interpreter (option, else TRESSEL_PYTHON, else "python3").
  std::filesystem::path python = "python3";
  // Run supervisor executable (option, else TRESSEL_WARDEL_BIN, else "wardel").
  std::filesystem::path wardel_binary = "wardel";
  // Batch identifier; absent means the planner's file stem.
  std::optional<std::string> batch_id;
  // Everything after the first "--", verbatim.
  std::vector<std::string> planner_args;
};

}  // namespace drovar

// `drovar report`: result lines in, one HTML page out.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace drovar {

struct ReportSettings {
  // Sink directories or files of result lines, merged in this order.
  std::vector<std::filesystem::path> inputs;
  std::filesystem::path output = "report.html";
  // The run's observation file (`run --observe-file`): adds what the tasks
  // cost (CPU time, memory) to the page.
  std::optional<std::filesystem::path> observe_file;
};

// Reads the inputs, writes the page atomically and says on standard error
// what it wrote and what it skipped. Returns the exit status: 0 when the page
// was written. Throws Error (context "report") when an input cannot be read
// or the page cannot be written.
int report_command(const ReportSettings& settings);

}  // namespace drovar

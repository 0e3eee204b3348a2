#include "checkpoint/summary_file.h"

#include "base/durable_write.h"
#include "base/error.h"

namespace drovar {

void write_summary_file(const std::filesystem::path& sink_dir, const Json& summary) {
  std::string text = with_context("encode run summary", [&] { return to_pretty(summary); });
  with_context("write summary.json", [&] { write_file_durable(sink_dir / "summary.json", text); });
}

}  // namespace drovar

// `{sink}/summary.json`: the run summary kept beside the checkpoint.
#pragma once

#include <filesystem>

#include "base/json.h"

namespace drovar {

// Replaces `{sink_dir}/summary.json` with `summary` pretty-printed (two-space
// indentation), durably: it is written once, at the end of a run, and is what
// a later reader takes as the run's outcome. Throws Error under "encode run
// summary" or "write summary.json". Blocking.
void write_summary_file(const std::filesystem::path& sink_dir, const Json& summary);

}  // namespace drovar

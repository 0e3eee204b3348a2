#include "wardel/src/stage.h"

#include <system_error>

#include "base/error.h"
#include "base/fs.h"
#include "wardel/src/output_capture.h"

namespace drovar::wardel {
namespace fs = std::filesystem;

namespace {

// Command-line words may be any bytes; JSON text must be UTF-8.
OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? OrderedJson(to_valid_utf8(*value)) : OrderedJson(nullptr);
}

}  // namespace

std::optional<Stage> Stage::open(const fs::path& dir, Warnings& warnings) {
  std::error_code ec;
  // The stage holds the RunSpec (the Supervisor's token, the Run's
  // environment) and all the Run printed: a directory wardel makes is its
  // owner's alone. One that exists already keeps what its maker chose.
  bool made = fs::create_directories(dir, ec);
  if (!ec && made) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    warnings.add("stage " + dir.string() + ": create directory: " + ec.message());
    return std::nullopt;
  }
  for (std::string_view name : {kStageSpecFile, kStageGatewayFile, kStageSupervisorFile,
                                kStageStdoutFile, kStageStderrFile, kStageResultFile,
                                kStageExchangesFile}) {
    fs::remove(dir / name, ec);
    if (ec) warnings.add("stage " + (dir / name).string() + ": remove: " + ec.message());
  }
  return Stage(dir, warnings);
}

void Stage::keep(std::string_view name, std::string_view content) {
  try {
    // The stage is a copy for people and tools to look at; the result file is
    // the record that must survive a crash. Skipping the fsyncs here takes
    // milliseconds off every Run.
    write_file_atomic(dir_ / name, content, {.mode = 0600});
  } catch (...) {
    warnings_->add("stage: " + current_error().render());
  }
}

OrderedJson gateway_record(const RunArgs& args) {
  OrderedJson extra_args = OrderedJson::array();
  for (const std::string& word : args.extra_args) extra_args.push_back(to_valid_utf8(word));
  return OrderedJson{
      {"gateway_mode", optional_text(args.gateway.mode)},
      {"gateway_level", optional_text(args.gateway.level)},
      {"gateway_admin_listen", optional_text(args.gateway.admin_listen)},
      {"overlaynet_listen", optional_text(args.gateway.overlaynet_listen)},
      {"extra_args", std::move(extra_args)},
  };
}

}  // namespace drovar::wardel

#include "report/report_command.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/error.h"
#include "base/fs.h"
#include "report/report_costs.h"
#include "report/report_html.h"
#include "report/report_input.h"
#include "report/report_model.h"

namespace drovar {
namespace {

std::string utc_now_text() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

}  // namespace

int report_command(const ReportSettings& settings) {
  return with_context("report", [&] {
    ResultCollector collector;
    read_report_inputs(settings.inputs, collector);
    std::vector<std::string> notes = collector.notes();
    std::optional<Json> costs;
    if (settings.observe_file) {
      CostCollector cost_collector;
      read_observe_file(*settings.observe_file, cost_collector);
      for (auto& note : cost_collector.notes()) notes.push_back(std::move(note));
      costs = cost_collector.model();
    }
    Json model = build_report_model(collector.tasks(), notes);
    if (costs) model["costs"] = std::move(*costs);
    Json inputs = Json::array();
    for (const auto& input : settings.inputs) inputs.push_back(input.string());
    if (settings.observe_file) inputs.push_back(settings.observe_file->string());
    model["meta"] = {{"inputs", std::move(inputs)}, {"generated_at", utc_now_text()}};
    // A reader opening the page while it is rewritten sees the old page or
    // the new one, never half of one; durability is not worth an fsync here.
    write_file_atomic(settings.output, render_report_html(model));
    for (const auto& note : notes) std::fprintf(stderr, "note: %s\n", note.c_str());
    if (collector.tasks().empty()) std::fprintf(stderr, "note: no results in the inputs\n");
    std::fprintf(stderr, "wrote %s (%zu tasks from %llu result lines)\n",
                 settings.output.string().c_str(), collector.tasks().size(),
                 static_cast<unsigned long long>(collector.result_lines()));
    return 0;
  });
}

}  // namespace drovar

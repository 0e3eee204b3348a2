#include "produce/production.h"

#include <algorithm>
#include <set>

#include "base/error.h"
#include "base/text.h"
#include "run/json_fields.h"

namespace drovar {
namespace {

std::map<std::string, std::string> string_map_or_empty(const OrderedJson& j, std::string_view key) {
  std::map<std::string, std::string> out;
  const OrderedJson* v = fields::find(j, key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_object()) fields::wrong_type(key, "an object of strings");
  for (const auto& [name, value] : v->items()) {
    if (!value.is_string()) fields::wrong_type(std::string(key) + "." + name, "a string");
    out[name] = value.get<std::string>();
  }
  return out;
}

}  // namespace

TrajectoryProductionRun TrajectoryProductionRun::from_json(const OrderedJson& j) {
  fields::require_object(j, "TrajectoryProductionRun");
  TrajectoryProductionRun run;
  run.id = fields::req_string(j, "id");
  run.agent = fields::opt_string(j, "agent").value_or("");
  run.command = fields::as_strings(fields::require(j, "command"), "command");
  run.cwd = fields::opt_string(j, "cwd");
  run.env = string_map_or_empty(j, "env");
  return run;
}

BatchProductionManifest BatchProductionManifest::from_json(const OrderedJson& j) {
  fields::require_object(j, "BatchProductionManifest");
  BatchProductionManifest manifest;
  manifest.schema_version = fields::unsigned_or(j, "schema_version", kManifestSchemaVersion);
  manifest.batch_id = fields::req_string(j, "batch_id");
  const OrderedJson& runs = fields::require(j, "runs");
  if (!runs.is_array()) fields::wrong_type("runs", "a list");
  for (std::size_t i = 0; i < runs.size(); ++i) {
    manifest.runs.push_back(with_context("runs[" + std::to_string(i) + "]", [&] {
      return TrajectoryProductionRun::from_json(runs[i]);
    }));
  }
  return manifest;
}

bool is_path_safe_segment(std::string_view value) {
  std::string_view trimmed = trim_space(value);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return false;
  return value.find_first_of("/\\") == std::string_view::npos;
}

void check_path_safe_segment(std::string_view value, std::string_view name) {
  if (!is_path_safe_segment(value)) {
    throw Error(std::string(name) + " must be one non-empty path-safe segment");
  }
}

void check_manifest(const BatchProductionManifest& manifest) {
  if (manifest.schema_version != kManifestSchemaVersion) {
    throw Error("unsupported production manifest schema " +
                std::to_string(manifest.schema_version) + "; expected " +
                std::to_string(kManifestSchemaVersion));
  }
  if (manifest.runs.empty()) throw Error("production manifest must contain at least one run");
}

std::optional<std::string> workspace_name_problem(std::string_view id, std::size_t max_name_bytes) {
  // Shown JSON-quoted: a NUL or a control byte would otherwise cut or garble
  // the message.
  std::string shown = "production run id " + to_compact(OrderedJson(std::string(id)));
  if (id.find('\0') != std::string_view::npos) {
    return shown + " holds a NUL byte, which no file name can hold";
  }
  if (id.size() > max_name_bytes) {
    return shown + " is " + std::to_string(id.size()) +
           " bytes long; a workspace name may have at most " + std::to_string(max_name_bytes);
  }
  // The report, and the hidden temporary it is written through, sit in the
  // output root beside the workspaces.
  const std::string report(kProductionReportFile);
  if (id == report || (id.starts_with("." + report) && id.ends_with(".tmp"))) {
    return shown + " is the name of the batch report in the output root";
  }
  return std::nullopt;
}

void check_runs(const std::vector<TrajectoryProductionRun>& runs) {
  std::set<std::string_view> seen;
  for (const TrajectoryProductionRun& run : runs) {
    check_path_safe_segment(run.id, "run id");
    if (auto problem = workspace_name_problem(run.id)) throw Error(*problem);
    if (trim_space(run.agent).empty()) {
      throw Error("production run " + run.id + " has an empty agent");
    }
    if (run.command.empty() || trim_space(run.command.front()).empty()) {
      throw Error("production run " + run.id + " has an empty command");
    }
    if (!seen.insert(run.id).second) throw Error("duplicate production run id " + run.id);
  }
}

OrderedJson ProductionRunOutcome::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["run_id"] = run_id;
  j["task_id"] = task_id;
  j["workspace"] = workspace;
  j["state"] = state;
  if (exit_code) j["exit_code"] = *exit_code;
  if (failure) j["failure"] = *failure;
  return j;
}

OrderedJson BatchProductionReport::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["schema_version"] = schema_version;
  j["batch_id"] = batch_id;
  j["requested_parallelism"] = requested_parallelism;
  j["total"] = total;
  j["completed"] = completed;
  j["failed"] = failed;
  j["runs"] = OrderedJson::array();
  for (const ProductionRunOutcome& run : runs) j["runs"].push_back(run.to_json());
  return j;
}

BatchProductionReport build_report(std::string batch_id, std::uint64_t parallelism,
                                   std::vector<ProductionRunOutcome> outcomes) {
  // std::string compares as unsigned bytes, which is the order readers diff against.
  std::sort(outcomes.begin(), outcomes.end(),
            [](const auto& a, const auto& b) { return a.run_id < b.run_id; });
  BatchProductionReport report;
  report.batch_id = std::move(batch_id);
  report.requested_parallelism = parallelism;
  report.total = outcomes.size();
  report.completed = static_cast<std::uint64_t>(std::count_if(
      outcomes.begin(), outcomes.end(), [](const auto& o) { return o.state == "completed"; }));
  report.failed = report.total - report.completed;
  report.runs = std::move(outcomes);
  return report;
}

}  // namespace drovar

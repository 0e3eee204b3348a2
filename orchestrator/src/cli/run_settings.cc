#include "cli/run_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <system_error>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace drovar {
namespace {

constexpr std::uint64_t kDefaultWorldSize = 4;

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The last named component of a path: trailing slashes and "." components do
// not count, so "/data/job-42/" names job-42. Nothing for "/", "." or a path
// ending in "..", and nothing when the name is not valid UTF-8.
std::optional<std::string> last_component(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(pos, slash - pos);
    if (!piece.empty() && piece != ".") last = piece;
    pos = slash + 1;
  }
  if (last.empty() || last == ".." || !valid_utf8(last)) return std::nullopt;
  return std::string(last);
}

// The file name without its last extension ("plan.py" → "plan"); a name whose
// only dot leads (".hidden") is kept whole.
std::optional<std::string> file_stem(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

}  // namespace

std::string derive_job_id(const DrovarArgs& args) {
  if (args.job_id) return *args.job_id;
  if (args.sink) {
    if (auto name = last_component(args.sink->native())) return *name;
  }
  if (auto stem = file_stem(args.script.native())) return *stem;
  return "drovar";
}

RunSettings derive_run_settings(const DrovarArgs& args, const EnvLookup& env) {
  RunSettings s;
  s.torchrun = env("RANK").has_value();
  s.job_id = derive_job_id(args);
  s.per_worker = std::max<std::uint64_t>(args.per_worker, 1);
  if (args.max_inflight) {
    s.inflight_cap = *args.max_inflight;
  } else {
    std::uint64_t workers = args.workers;
    if (s.torchrun) {
      auto world = env("WORLD_SIZE");
      workers = world ? parse_decimal_u64(*world).value_or(kDefaultWorldSize) : kDefaultWorldSize;
    }
    s.inflight_cap = std::max<std::uint64_t>(saturating_mul(workers, s.per_worker), 1);
  }
  s.observe = args.observe || args.observe_file.has_value() || args.observe_json;
  s.results = args.results.value_or(s.observe ? ResultsMode::kQuiet : ResultsMode::kNdjson);
  s.rerun_kinds = args.rerun_failed;
  s.pythonpath_entries.push_back(args.script.parent_path().native());
  s.pythonpath_entries.insert(s.pythonpath_entries.end(), args.pythonpath.begin(),
                              args.pythonpath.end());
  s.inherited_output_dir = env("TRESSEL_DROVAR_OUTPUT_DIR");
  s.inherited_worker_labels = env("TRESSEL_DROVAR_WORKER_LABELS");
  return s;
}

std::uint64_t local_slot_count(const DrovarArgs& args, const RunSettings& settings) {
  if (settings.torchrun) return settings.per_worker;
  return saturating_mul(std::max<std::uint64_t>(args.workers, 1), settings.per_worker);
}

std::optional<std::string> check_slot_budget(const DrovarArgs& args, const RunSettings& settings,
                                             std::uint64_t open_file_limit) {
  std::uint64_t slots = local_slot_count(args, settings);
  std::uint64_t needed = saturating_mul(slots, kOpenFilesPerSlot);
  needed = needed > std::numeric_limits<std::uint64_t>::max() - kOpenFilesBase
               ? std::numeric_limits<std::uint64_t>::max()
               : needed + kOpenFilesBase;
  if (needed <= open_file_limit) return std::nullopt;
  std::string shape = settings.torchrun
                          ? "--per-worker " + std::to_string(settings.per_worker)
                          : "-w " + std::to_string(args.workers) + " × --per-worker " +
                                std::to_string(settings.per_worker);
  std::uint64_t most =
      open_file_limit > kOpenFilesBase ? (open_file_limit - kOpenFilesBase) / kOpenFilesPerSlot : 0;
  return shape + " asks for " + std::to_string(slots) + " worker slots on this machine, but " +
         "its open-file limit (" + std::to_string(open_file_limit) + ", `ulimit -n`) holds at " +
         "most " + std::to_string(most) + "; use fewer slots or raise the limit";
}

std::optional<std::string> check_plan_script(const std::filesystem::path& script) {
  std::error_code ec;
  auto status = std::filesystem::status(script, ec);
  if (ec || !std::filesystem::exists(status)) {
    std::error_code cause = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
    return "plan script not found: " + script.native() + ": " + cause.message();
  }
  std::string shown = drovar::quoted(script.native());
  if (std::filesystem::is_directory(status)) return "plan script " + shown + " is a directory";
  if (!std::filesystem::is_regular_file(status)) {
    return "plan script " + shown + " is not a regular file";
  }
  if (::access(script.c_str(), R_OK) != 0) return "plan script " + shown + " is not readable";
  return std::nullopt;
}

std::optional<std::string> check_sinkless_rules(const DrovarArgs& args) {
  if (args.sink) return std::nullopt;
  if (args.resume) return "--resume requires --sink DIR";
  if (args.control_uri) return "--control-uri requires --sink DIR for the durable result journal";
  return std::nullopt;
}

std::optional<std::string> check_rerun_kinds(const std::vector<std::string>& kinds) {
  for (const auto& kind : kinds) {
    if (kind != "execute" && kind != "infra" && kind != "cancelled") {
      return "--rerun-failed expects execute, infra, or cancelled (got " + drovar::quoted(kind) +
             ")";
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_rerun_rules(const DrovarArgs& args) {
  if (args.rerun_failed.empty()) return std::nullopt;
  if (!args.sink || !args.resume) return "--rerun-failed requires --resume --sink DIR";
  return check_rerun_kinds(args.rerun_failed);
}

std::optional<std::string> check_lease_ttl(const DrovarArgs& args) {
  if (!args.sink || args.lease_ttl_ms >= kMinLeaseTtlMs) return std::nullopt;
  return "lease TTL must be at least " + std::to_string(kMinLeaseTtlMs) + "ms; got " +
         std::to_string(args.lease_ttl_ms) + "ms";
}

JobFacts job_facts(const DrovarArgs& args, const RunSettings& settings) {
  JobFacts job;
  job.job_id = settings.job_id;
  job.output_dir = args.sink ? std::optional(args.sink->native()) : settings.inherited_output_dir;
  job.worker_labels = settings.inherited_worker_labels;
  if (!args.worker_label.empty()) {
    std::string joined;
    for (const auto& label : args.worker_label) {
      if (!joined.empty()) joined += ',';
      joined += label;
    }
    job.worker_labels = std::move(joined);
  }
  return job;
}

std::optional<std::string> canonical_entry(const std::string& entry) {
  std::error_code ec;
  auto path = std::filesystem::canonical(entry.empty() ? "." : entry, ec);
  if (ec) return std::nullopt;
  return path.native();
}

std::optional<std::string> merge_pythonpath(const std::optional<std::string>& existing,
                                            const std::vector<std::string>& entries,
                                            const PathResolver& resolve) {
  std::vector<std::string> list;
  auto append_new = [&list](std::string piece) {
    for (const auto& have : list) {
      if (have == piece) return;
    }
    list.push_back(std::move(piece));
  };
  if (existing) {
    std::string_view rest = *existing;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view piece = rest.substr(0, colon);
      if (!piece.empty()) append_new(std::string(piece));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& entry : entries) append_new(resolve(entry).value_or(entry));
  if (list.empty()) return std::nullopt;
  std::string joined;
  for (const auto& piece : list) {
    // A ":" inside one entry would split it in two for Python; writing a list
    // that means something else is worse than leaving the variable alone.
    if (piece.find(':') != std::string::npos) return std::nullopt;
    if (!joined.empty()) joined += ':';
    joined += piece;
  }
  return joined;
}

}  // namespace drovar

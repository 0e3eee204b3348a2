// The only translation unit that includes CLI11: it is slow to compile.

#include "cli/args.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>

#include <CLI/CLI.hpp>

#include "base/error.h"
#include "base/json.h"
#include "produce/bandwidth.h"
#include "cli/units.h"

namespace drovar {
namespace {

constexpr const char* kRunAbout = "Run a Drovar plan with bounded concurrency and durable resume";
constexpr const char* kProduceAbout =
    "Stream Runs from a Python planner into independent Wardel workspaces";
constexpr const char* kReportAbout =
    "Write one self-contained HTML page picturing a job from its result lines";
constexpr const char* kNoSubcommand = "a subcommand is required but one was not provided";

// CLI11 converts unsigned values with strtoull in base 0, which takes "-1" as
// the largest value, "010" as octal and silently saturates on overflow. This
// transform accepts plain decimal digits only and hands CLI11 the canonical
// digits, so its own conversion cannot reinterpret them.
template <typename T>
CLI::Validator unsigned_number() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        T parsed{};
        const char* end = value.data() + value.size();
        auto [ptr, ec] = std::from_chars(value.data(), end, parsed);
        if (ec == std::errc::result_out_of_range) {
          return "value " + drovar::quoted(value) + " is too large (at most " +
                 std::to_string(std::numeric_limits<T>::max()) + ")";
        }
        if (value.empty() || ec != std::errc() || ptr != end) {
          return "expected a non-negative integer, got " + drovar::quoted(value);
        }
        value = std::to_string(parsed);
        return "";
      },
      "");
}

// Accepts what `parse` accepts, with its message as the usage error.
CLI::Validator notation(std::function<void(const std::string&)> parse) {
  return CLI::Validator(
      [parse = std::move(parse)](std::string& value) -> std::string {
        try {
          parse(value);
        } catch (const Error& e) {
          return e.render();
        }
        return "";
      },
      "");
}

// A result line is held whole in memory by the supervisor and the driver.
constexpr std::uint64_t kMaxResultBytesLimit = 1ull << 30;
// A bound that only refuses nonsense: a petabyte of memory per slot.
constexpr std::uint64_t kSlotMemoryLimit = 1ull << 50;

// Help lines for a flag that has an environment fallback CLI11 must not read
// itself (its boolean conversion rejects values such as "maybe").
std::string env_label(const char* name) { return std::string("(Env:") + name + ")"; }

// Everything the parser writes into before the records are filled.
struct RunFields {
  DrovarArgs args;
  std::string script;
  std::optional<std::string> sink;
  std::string python = "python3";
  std::string wardel_binary = "wardel";
  std::string annalet_binary = "annalet";
  std::optional<std::string> results;
  std::optional<std::string> observe_file;
  std::optional<std::string> task_timeout;
  std::optional<std::string> max_result_bytes;
  std::optional<std::string> slot_memory;
  // Positional values CLI11 saw before "--"; any is an error (see parse).
  std::vector<std::string> stray_args;
  CLI::Option* observe = nullptr;
};

struct ProduceFields {
  ProduceArgs args;
  std::string planner;
  std::string output;
  std::string python = "python3";
  std::string wardel_binary = "wardel";
  std::vector<std::string> stray_args;
};

// The plan script, and whether to check it instead of running it.
void add_plan_options(CLI::App& run, RunFields& f) {
  DrovarArgs& a = f.args;
  run.add_option("script", f.script, "Plan script (`plan()` / `execute()`)")
      ->required()
      ->type_name("SCRIPT");
  run.add_flag("--check", a.check,
               "Validate env + plan + execute (+ sample run) instead of a full run");
}

// How many slots run tasks, and the limits each task runs under.
void add_slot_options(CLI::App& run, RunFields& f) {
  DrovarArgs& a = f.args;
  run.add_option("-w,--workers", a.workers)
      ->type_name("WORKERS")
      ->transform(unsigned_number<std::uint64_t>())
      ->capture_default_str();
  run.add_option("--per-worker", a.per_worker,
                 "Concurrent Execute slots per logical worker/rank. Each slot is its own "
                 "WorkerActor + Python host (real parallelism). Default 1 — best when task times "
                 "vary widely across workers")
      ->type_name("PER_WORKER")
      ->transform(unsigned_number<std::uint64_t>())
      ->capture_default_str();
  run.add_option("--max-inflight", a.max_inflight,
                 "Global inflight cap (default: workers × per-worker, or WORLD_SIZE × per-worker "
                 "under torchrun)")
      ->type_name("MAX_INFLIGHT")
      ->transform(unsigned_number<std::uint64_t>());
  run.add_option("--retries", a.retries,
                 "Infrastructure retries when a worker ask fails (not semantic retry)")
      ->type_name("RETRIES")
      ->transform(unsigned_number<std::uint32_t>())
      ->capture_default_str();
  run.add_option("--task-timeout", f.task_timeout,
                 "Longest one task may run (`90s`, `30m`, `1h`); a task past it fails with "
                 "\"task timed out after …\" and its slot goes on. Default: no limit")
      ->type_name("DURATION")
      ->check(notation([](const std::string& v) { parse_duration(v); }));
  run.add_option("--slot-memory", f.slot_memory,
                 "Most resident memory one slot's plan host and everything it starts may hold "
                 "while a task runs (`2GiB`, `500MB`, bytes); past it the task fails with \"task "
                 "exceeded the slot memory limit …\" and its slot goes on with a fresh host. "
                 "Default: no limit")
      ->type_name("SIZE")
      ->check(notation([](const std::string& v) { parse_byte_size(v, kSlotMemoryLimit); }));
  run.add_option("--max-result-bytes", f.max_result_bytes,
                 "Largest result one task may return, as printed JSON (`4MiB`, `500KB`, bytes); "
                 "a larger one fails the task. Default: 1MiB")
      ->type_name("SIZE")
      ->check(notation(
          [](const std::string& v) { parse_byte_size(v, kMaxResultBytesLimit); }));
}

// Where results are kept durably, and the Run leases that guard them.
void add_sink_options(CLI::App& run, RunFields& f) {
  DrovarArgs& a = f.args;
  run.add_option("--sink", f.sink,
                 "Durable unique sink directory (`ready.ndjson` + `failures.ndjson` + "
                 "`checkpoint.json`)")
      ->type_name("DIR");
  run.add_option("--control-uri", a.control_uri,
                 "Annalet Run control root. Supports local paths and object-store URIs. Defaults "
                 "to `--sink`, keeping `run-control/` beside the result journal")
      ->type_name("URI")
      ->envname("TRESSEL_DROVAR_CONTROL_URI");
  run.add_option("--lease-ttl-ms", a.lease_ttl_ms,
                 "Lifetime advertised by each newly issued Run lease (minimum: 1000ms)")
      ->type_name("LEASE_TTL_MS")
      ->transform(unsigned_number<std::uint64_t>())
      ->capture_default_str();
}

// What the job is called and what its workers are told about themselves.
void add_job_options(CLI::App& run, DrovarArgs& a) {
  run.add_option("--job-id", a.job_id,
                 "Logical run identifier exposed to workers through `tressel_drovar.context()`. "
                 "Defaults to the sink directory name, or the plan filename for ephemeral runs")
      ->type_name("JOB_ID");
  // allow_extra_args(false): a repeatable option would otherwise take every
  // following word, "--" and the plan's own arguments included.
  run.add_option("--worker-label", a.worker_label,
                 "Capability labels exposed as `context()[\"labels\"]` (comma-separated). They are "
                 "informational in this release; scheduling remains least-loaded")
      ->type_name("WORKER_LABEL")
      ->delimiter(',')
      ->allow_extra_args(false);
}

// Which tasks of an earlier run over the same sink run again.
void add_resume_options(CLI::App& run, DrovarArgs& a) {
  run.add_flag("--resume", a.resume,
               "Resume from `--sink`: skip task ids already in ready/failures");
  run.add_option("--rerun-failed", a.rerun_failed,
                 "With `--resume`, run failures of these kinds again (`execute`, `infra`, or "
                 "`cancelled`). May be repeated or comma-separated")
      ->type_name("RERUN_FAILED")
      ->delimiter(',')
      ->allow_extra_args(false);
}

// The programs the run starts, and the module path its Python children get.
void add_program_options(CLI::App& run, RunFields& f) {
  DrovarArgs& a = f.args;
  run.add_option("--python", f.python)
      ->type_name("PYTHON")
      ->envname("TRESSEL_PYTHON")
      ->capture_default_str();
  run.add_option("--wardel-binary", f.wardel_binary,
                 "Standalone Wardel executable used for each Run")
      ->type_name("WARDEL_BINARY")
      ->envname("TRESSEL_WARDEL_BIN")
      ->capture_default_str();
  run.add_option("--annalet-binary", f.annalet_binary,
                 "Standalone Annalet executable used for durable control and trajectory writes")
      ->type_name("ANNALET_BINARY")
      ->envname("TRESSEL_ANNALET_BIN")
      ->capture_default_str();
  run.add_option("-E,--pythonpath", a.pythonpath,
                 "Extra PYTHONPATH entries (plan dir is always added)")
      ->type_name("PYTHONPATH")
      ->allow_extra_args(false);
}

// What the run prints: the result stream, check mode's sample size,
// observation, the progress line and tracing.
void add_output_options(CLI::App& run, RunFields& f) {
  DrovarArgs& a = f.args;
  run.add_option("--results", f.results,
                 "Result stream on stdout. Default: `ndjson`; with `--observe` default becomes "
                 "`quiet` so progress is not drowned out (pass `--results ndjson` to keep both)")
      ->type_name("RESULTS")
      ->check(CLI::IsMember({"ndjson", "summary", "quiet"}));
  run.add_option("--limit", a.limit,
                 "With `--check`: max tasks to execute (0 = all). Ignored on normal run")
      ->type_name("LIMIT")
      ->transform(unsigned_number<std::uint64_t>())
      ->capture_default_str();
  f.observe = run.add_flag("--observe", a.observe,
                           "Live queue / placement / duration progress on stderr (`[obs] …`). "
                           "Must be **before** `--`. Env: `TRESSEL_OBSERVE=1`")
                  ->option_text(env_label("TRESSEL_OBSERVE"));
  run.add_option("--observe-file", f.observe_file,
                 "Append observe events as NDJSON to FILE (implies observe)")
      ->type_name("FILE")
      ->envname("TRESSEL_OBSERVE_FILE");
  run.add_flag("--observe-json", a.observe_json,
               "Also emit observe NDJSON on stderr (in addition to `[obs]` human lines)");
  run.add_flag("--progress", a.progress,
               "One progress line on stderr (done of total, ok / failed / cancelled, in flight, "
               "throughput, ETA), redrawn in place on a terminal and printed every few seconds "
               "otherwise; stdout is untouched");
  run.add_flag("-v,--verbose", a.verbose, "More stderr tracing (`tressel_drovar` + Mesh at info)");
}

void add_forwarded_args(CLI::App& run, RunFields& f) {
  // Listed for --help only: the real values are cut off at "--" before CLI11
  // sees the line, so anything landing here was typed before "--".
  run.add_option("script_args", f.stray_args,
                 "Args forwarded to the plan script (`sys.argv[1:]`). Put after `--`. Example "
                 "forwarded values: `--model x --n 2`")
      ->type_name("SCRIPT_ARGS");
}

void add_run_options(CLI::App& run, RunFields& f) {
  // In the order --help lists them.
  add_plan_options(run, f);
  add_slot_options(run, f);
  add_sink_options(run, f);
  add_job_options(run, f.args);
  add_resume_options(run, f.args);
  add_program_options(run, f);
  add_output_options(run, f);
  add_forwarded_args(run, f);
}

void add_produce_options(CLI::App& produce, ProduceFields& f) {
  ProduceArgs& a = f.args;
  produce
      .add_option("planner", f.planner,
                  "Python planner defining plan(); JSON manifests remain accepted for "
                  "compatibility")
      ->required()
      ->type_name("PLANNER");
  produce
      .add_option("-o,--output", f.output, "Root containing one durable Wardel workspace per Run")
      ->required()
      ->type_name("DIR");
  produce.add_option("-j,--parallelism", a.parallelism, "Maximum concurrent Wardel Runs")
      ->type_name("PARALLELISM")
      ->transform(unsigned_number<std::uint64_t>())
      ->capture_default_str();
  produce.add_flag("--no-capture", a.no_capture,
                   "Disable the capture Gateway (mainly for local diagnostics)");
  produce
      .add_option("--cluster-network-limit", a.cluster_network_limit,
                  "Job-scoped aggregate rate delivered through the embedded Supervisor")
      ->type_name("RATE")
      ->check(notation([](const std::string& v) { parse_bandwidth(v); }));
  produce.add_option("--python", f.python, "Python interpreter used to evaluate the planner")
      ->type_name("PYTHON")
      ->envname("TRESSEL_PYTHON")
      ->capture_default_str();
  produce
      .add_option("--wardel-binary", f.wardel_binary,
                  "Standalone Wardel executable used for every produced Run")
      ->type_name("WARDEL_BINARY")
      ->envname("TRESSEL_WARDEL_BIN")
      ->capture_default_str();
  produce
      .add_option("--batch-id", a.batch_id,
                  "Stable batch identifier; defaults to the planner filename stem")
      ->type_name("ID");
  produce.add_option("planner_args", f.stray_args, "Arguments forwarded to the planner after `--`")
      ->type_name("ARG");
}

struct ReportFields {
  std::vector<std::string> inputs;
  std::string output = "report.html";
  std::optional<std::string> observe_file;
};

void add_report_options(CLI::App& report, ReportFields& f) {
  report
      .add_option("results", f.inputs,
                  "Sink directories (ready.ndjson + failures.ndjson) or files of result lines; "
                  "later lines of one task id win")
      ->type_name("RESULTS");
  report.add_option("-o,--output", f.output, "HTML file to write")
      ->type_name("FILE")
      ->capture_default_str();
  report.add_option("--observe-file", f.observe_file,
                    "The run's observation file (`run --observe-file`): adds the most expensive "
                    "tasks by CPU time and by memory, and each slot's memory over time")
      ->type_name("FILE");
}

std::optional<ResultsMode> results_mode(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "summary") return ResultsMode::kSummary;
  if (*text == "quiet") return ResultsMode::kQuiet;
  return ResultsMode::kNdjson;  // the parser admits nothing else
}

void reject_stray(const std::vector<std::string>& stray, const char* what) {
  if (stray.empty()) return;
  throw CLI::ValidationError("unexpected argument " + drovar::quoted(stray.front()) + "; " + what +
                             " go after `--`");
}

DrovarArgs finish_run(RunFields& f, std::vector<std::string> forwarded) {
  DrovarArgs a = std::move(f.args);
  a.script = f.script;
  if (f.sink) a.sink = *f.sink;
  a.python = f.python;
  a.wardel_binary = f.wardel_binary;
  a.annalet_binary = f.annalet_binary;
  a.results = results_mode(f.results);
  if (f.observe_file) a.observe_file = *f.observe_file;
  if (f.task_timeout) {
    a.task_timeout = parse_duration(*f.task_timeout);
    a.task_timeout_text = *f.task_timeout;
  }
  if (f.max_result_bytes) {
    a.max_result_bytes = parse_byte_size(*f.max_result_bytes, kMaxResultBytesLimit);
  }
  if (f.slot_memory) a.slot_memory = parse_byte_size(*f.slot_memory, kSlotMemoryLimit);
  // The command line wins; only an absent flag falls back to the environment.
  if (f.observe->count() == 0) {
    if (const char* env = std::getenv("TRESSEL_OBSERVE")) a.observe = env_flag_value(env);
  }
  a.script_args = std::move(forwarded);
  return a;
}

ProduceArgs finish_produce(ProduceFields& f, std::vector<std::string> forwarded) {
  ProduceArgs a = std::move(f.args);
  a.planner = f.planner;
  a.output = f.output;
  a.python = f.python;
  a.wardel_binary = f.wardel_binary;
  a.planner_args = std::move(forwarded);
  return a;
}

}  // namespace

bool env_flag_value(std::string_view value) {
  std::string lower(value);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* no : {"", "0", "false", "no", "off", "n", "f"}) {
    if (lower == no) return false;
  }
  return true;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  // Everything after the first "--" belongs to the plan (or planner) verbatim,
  // so options written there are never taken as drovar's own.
  auto split = std::find(args.begin(), args.end(), "--");
  std::vector<std::string> forwarded(split == args.end() ? split : split + 1, args.end());
  // CLI11 takes its arguments in reverse order.
  std::vector<std::string> own(std::make_reverse_iterator(split), args.rend());

  CLI::App app("Produce durable Agent Runs at scale", std::string(kProgramName));
  app.set_version_flag("--version", std::string(kProgramName) + " " + std::string(kProgramVersion));
  app.require_subcommand(0, 1);
  app.get_formatter()->column_width(44);
  app.failure_message([](const CLI::App* top, const CLI::Error& e) {
    std::string help = std::string(kProgramName);
    for (const CLI::App* sub : top->get_subcommands()) help += " " + sub->get_name();
    return "error: " + std::string(e.what()) + "\n\nFor more information, try '" + help +
           " --help'.\n";
  });

  RunFields run_fields;
  CLI::App* run = app.add_subcommand("run", kRunAbout);
  add_run_options(*run, run_fields);
  run->footer("Everything after `--` is passed to the plan script unchanged.");
  ProduceFields produce_fields;
  CLI::App* produce = app.add_subcommand("produce", kProduceAbout);
  add_produce_options(*produce, produce_fields);
  produce->footer("Everything after `--` is passed to the planner unchanged.");

  ReportFields report_fields;
  CLI::App* report = app.add_subcommand("report", kReportAbout);
  add_report_options(*report, report_fields);
  report->footer(
      "A sink directory may still be written by a running job. The page needs no network "
      "access: open it in any browser.");

  try {
    app.parse(std::move(own));
    if (run->parsed()) {
      reject_stray(run_fields.stray_args, "arguments for the plan script");
      return Cli{finish_run(run_fields, std::move(forwarded))};
    }
    if (produce->parsed()) {
      reject_stray(produce_fields.stray_args, "arguments for the planner");
      return Cli{finish_produce(produce_fields, std::move(forwarded))};
    }
    if (report->parsed()) {
      // After "--" come more inputs, so a file named like an option can be given.
      ReportArgs a;
      a.inputs.assign(report_fields.inputs.begin(), report_fields.inputs.end());
      a.inputs.insert(a.inputs.end(), forwarded.begin(), forwarded.end());
      if (a.inputs.empty()) throw CLI::ValidationError("report needs at least one RESULTS input");
      a.output = report_fields.output;
      if (report_fields.observe_file) a.observe_file = *report_fields.observe_file;
      return Cli{std::move(a)};
    }
    throw CLI::ValidationError(kNoSubcommand);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e, out, err);
    // Help and version are answers, not failures; every other parser outcome
    // is a usage error, reported with one status whatever CLI11's own code.
    return ExitNow{status == 0 ? 0 : 2};
  }
}

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  return parse_command_line(args, std::cout, std::cerr);
}

}  // namespace drovar

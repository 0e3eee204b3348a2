#include "run/wardel_run.h"

#include <unistd.h>

#include "base/child_run.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

namespace drovar {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Target kLog("tressel_drovar::executor");

std::string trimmed_text(const std::string& bytes) {
  // Invalid UTF-8 would make the message unprintable as JSON later on.
  std::string text = OrderedJson(bytes).dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  text = OrderedJson::parse(text).get<std::string>();
  return std::string(trim_space(text));
}

std::string describe(const ExitStatus& status) {
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  return "exit status: " + std::to_string(status.code);
}

}  // namespace

fs::path resolve_wardel_binary(const fs::path& configured) {
  if (configured.has_parent_path() || configured.empty()) return configured;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const fs::path& dir : {self.parent_path(), self.parent_path().parent_path()}) {
      fs::path candidate = dir / configured;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return configured;
}

void check_stage_run_id(const std::string& run_id) {
  if (run_id.empty() || run_id == "." || run_id == ".." ||
      run_id.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
    throw Error("Run ID must be a single directory name for Wardel stage storage");
  }
}

std::vector<std::string> wardel_command_args(const WardelRun& run) {
  std::vector<std::string> args{"run"};
  args.insert(args.end(), run.extra_args.begin(), run.extra_args.end());
  args.insert(args.end(),
              {"--spec", run.spec_path.string(), "--result-file", run.result_path.string()});
  if (run.stage) args.insert(args.end(), {"--stage", run.stage->string()});
  return args;
}

asio::awaitable<RunResult> run_wardel(asio::any_io_executor ex, const WardelRun& run,
                                      const CancelToken& cancel) {
  SpawnOptions options;
  options.program = run.binary.string();
  options.args = wardel_command_args(run);
  options.stdin_mode = Stdio::kNull;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  Child child = with_context("spawn Wardel binary " + run.binary.string(),
                             [&] { return Child::spawn(ex, options); });

  ChildEnd end = co_await run_child_to_end(child, cancel, kWardelTerminationGrace);
  if (end.terminated) kLog.debug("cancelled Wardel Run", {{"pid", child.pid()}});
  if (auto* e = std::get_if<Error>(&end.status)) throw e->with_context("wait for Wardel process");
  if (auto* e = std::get_if<Error>(&end.out)) throw e->with_context("join Wardel stdout reader");
  if (auto* e = std::get_if<Error>(&end.err)) throw e->with_context("join Wardel stderr reader");
  const ExitStatus& status = std::get<ExitStatus>(end.status);
  const std::string& out = std::get<std::string>(end.out);
  const std::string& err = std::get<std::string>(end.err);

  std::string text;
  try {
    text = read_file(run.result_path);
  } catch (const Error& e) {
    throw Error("Wardel exited with " + describe(status) + " without a RunResult (" + e.render() +
                "); stdout: " + trimmed_text(out) + "; stderr: " + trimmed_text(err));
  }
  co_return with_context("decode Wardel RunResult", [&] {
    return DelegatedRunOutput::from_json(parse_ordered_json(text)).result;
  });
}

}  // namespace drovar

// Plan emission: runs the user's plan script once in a child interpreter and
// turns what it prints into a bounded stream of task items.
//
// The plan's tasks travel on a channel of their own: the emitter keeps a
// private duplicate of the standard output it was given and points standard
// output (descriptor 1 and sys.stdout) at standard error before the plan is
// imported, so nothing the plan prints, nor any process it starts, can add a
// task or break the stream. Its standard error is shown as it comes and its
// tail kept for the error of a failed plan.
//
// The driver pulls entries at its own pace; the reader stops reading the child's
// output while the stream is full, so the child blocks in its print and a plan
// of any length is never held in memory at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "plan/task.h"

namespace drovar {

// How many parsed items may wait in the stream for the driver.
inline constexpr std::size_t kPlanStreamCapacity = 64;

struct PlanSource {
  PlanSource() = default;
  PlanSource(std::filesystem::path script, std::string python, std::vector<std::string> script_args,
             std::optional<std::string> pythonpath = std::nullopt,
             std::map<std::string, std::string> job_env = {})
      : script(std::move(script)),
        python(std::move(python)),
        script_args(std::move(script_args)),
        pythonpath(std::move(pythonpath)),
        job_env(std::move(job_env)) {}

  std::filesystem::path script;  // as the user gave it
  std::string python = "python3";
  std::vector<std::string> script_args;
  // The plan's PYTHONPATH, exactly: the run's merged path list. Nothing passes
  // this process's own PYTHONPATH on unchanged.
  std::optional<std::string> pythonpath;
  // Variables set in the plan's environment on top of this process's.
  std::map<std::string, std::string> job_env;
  // Where the plan's standard error is shown, line by line, as it comes
  // (standard error; -1 shows nothing). The plan's prints land there too: its
  // standard output is the task channel alone.
  int show_stderr_fd = 2;
};

// What the error of a failed plan ("plan script exited {code}: {text}") says
// of its standard error, which has been shown as it came, prints and all:
// the end of it, from the first Python traceback among its last lines (the
// chain of exceptions that ended the plan) when there is one, at most
// kFailureLines lines and kFailureBytes bytes, trimmed of white space.
inline constexpr std::size_t kFailureLines = 200;
inline constexpr std::size_t kFailureBytes = 64 * 1024;
std::string plan_failure_text(std::string_view stderr_text);

class PlanStream {
 public:
  using Item = std::variant<OrderedJson, Error>;
  using Task = std::variant<TaskExpr, Error>;

  // Starts the plan child and its reader. Never throws: a missing script or a
  // child that cannot be started becomes the stream's first (error) entry.
  static PlanStream start(const boost::asio::any_io_executor& ex, const PlanSource& source);

  PlanStream(PlanStream&&) noexcept;
  PlanStream& operator=(PlanStream&&) noexcept;
  // Dropping the stream stops the reader and terminates the plan child, whose
  // output nobody would read any more.
  ~PlanStream();

  // Stops the reader and terminates the plan child now, as dropping the
  // stream does; a pending next() then sees the end. Idempotent.
  void close();

  // The next raw entry: a parsed JSON line or an error in its place; nothing
  // once the stream has ended.
  boost::asio::awaitable<std::optional<Item>> next();
  // The next entry converted into a task, or the error of its line or item.
  boost::asio::awaitable<std::optional<Task>> next_task();

  struct State;

 private:
  explicit PlanStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace drovar

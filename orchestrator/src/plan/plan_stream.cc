#include "plan/plan_stream.h"

#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "base/async_error.h"
#include "base/cancel_token.h"
#include "base/env.h"
#include "base/fs.h"
#include "base/line_reader.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "embedded/python.h"

namespace drovar {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Target kLog("tressel_drovar::plan");

// The standard-error text is only shown when the plan fails, and then its end
// (the traceback) is what matters; keeping just the tail bounds the memory a
// chatty plan can take.
constexpr std::size_t kStderrTailBytes = 1 << 20;
// Once the child has exited, how long its standard error may take to drain
// (a grandchild may hold it open).
constexpr auto kStderrDrainLimit = std::chrono::seconds(2);
// How long a plan child that is no longer read gets to stop after SIGTERM.
constexpr auto kDropGrace = std::chrono::milliseconds(2000);

struct End {};
using Entry = std::variant<End, OrderedJson, Error>;
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Entry)>;

// What the stderr collector has read so far.
struct StderrTail {
  std::mutex mu;
  std::string text;
  bool failed = false;
  CancelToken done;

  void append(const std::string& line) {
    std::lock_guard lock(mu);
    text += line;
    text += '\n';
    if (text.size() > kStderrTailBytes) {
      auto cut = text.find('\n', text.size() - kStderrTailBytes);
      text.erase(0, cut == std::string::npos ? text.size() - kStderrTailBytes : cut + 1);
    }
  }
  std::string snapshot() {
    std::lock_guard lock(mu);
    return failed ? std::string() : text;
  }
};

}  // namespace

struct PlanStream::State {
  State(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), channel(ex, kPlanStreamCapacity) {}

  asio::strand<asio::any_io_executor> strand;  // serialises the reader and its cancellation
  Channel channel;
  CancelToken dropped;
  bool ended = false;                 // consumer side only
  std::optional<TempDir> module_dir;  // lives as long as the plan child may import from it
};

namespace {

// A plan line may carry a large item, but not an unbounded one: past this the
// plan's output is refused rather than held.
constexpr std::size_t kMaxPlanLineBytes = kMaxTaskBytes;
// What is kept of one line of the plan's standard error (only a tail of it is
// shown anyway).
constexpr std::size_t kMaxStderrLineBytes = 64 * 1024;

// Shows one line the plan wrote (its prints included) on `fd`, in one write
// so that it never mixes with a log line. A stream nobody reads any more is
// no reason to stop the plan: the line is dropped then.
void show_line(int fd, std::string line) {
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

asio::awaitable<void> collect_stderr(std::unique_ptr<asio::posix::stream_descriptor> pipe,
                                     std::shared_ptr<StderrTail> tail, int show_fd) {
  // Drained to its end whatever it holds: a line too long to keep is cut.
  LineReader reader(*pipe, kMaxStderrLineBytes, Overlong::kCut);
  try {
    for (;;) {
      LineRead read = co_await reader.read_line();
      if (read.kind != LineRead::Kind::kLine) break;
      if (show_fd >= 0) show_line(show_fd, read.text);
      tail->append(read.text);
    }
  } catch (const std::exception&) {
    // Keep what was read; a read error only ends the collection.
  }
  tail->done.cancel();
}

// A plan line as an error message shows it: the head of a long one.
std::string shortened(std::string_view line) {
  constexpr std::size_t kShown = 200;
  if (line.size() <= kShown) return std::string(line);
  return std::string(line.substr(0, kShown)) + "… (" + std::to_string(line.size()) + " bytes)";
}

// Sends one entry; false when the consumer has dropped the stream.
asio::awaitable<bool> send(PlanStream::State& state, Entry entry) {
  boost::system::error_code ec;
  co_await state.channel.async_send(boost::system::error_code{}, std::move(entry),
                                    asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<void> send_error_and_end(std::shared_ptr<PlanStream::State> state, Error error) {
  if (co_await send(*state, std::move(error))) co_await send(*state, End{});
}

asio::awaitable<void> read_plan(std::shared_ptr<PlanStream::State> state, Child child,
                                int show_fd) {
  std::shared_ptr<asio::posix::stream_descriptor> out = std::move(child.stdout_pipe());
  auto err = std::move(child.stderr_pipe());
  if (!out) co_return co_await send_error_and_end(state, Error("missing plan stdout"));
  if (!err) co_return co_await send_error_and_end(state, Error("missing plan stderr"));

  auto tail = std::make_shared<StderrTail>();
  spawn_logged(co_await asio::this_coro::executor, collect_stderr(std::move(err), tail, show_fd),
               kLog, "plan stderr reader failed");

  // A plan that computes silently would keep the reader parked in a read after
  // the stream is dropped; cancelling the read on the reader's strand frees it.
  auto drop_reg = state->dropped.on_cancel([state, out] {
    asio::post(state->strand, [out] {
      boost::system::error_code ignored;
      out->cancel(ignored);
    });
  });

  LineReader reader(*out, kMaxPlanLineBytes);
  bool consumer_gone = false;
  while (!state->dropped.is_cancelled()) {
    std::optional<Error> read_error;
    LineRead read;
    try {
      read = co_await reader.read_line();
    } catch (...) {
      read_error = current_error();
    }
    if (read.kind == LineRead::Kind::kTooLong) {
      read_error = line_too_long("line", kMaxPlanLineBytes);
    }
    if (read_error) {
      if (!state->dropped.is_cancelled()) {
        consumer_gone = !co_await send(*state, read_error->with_context("read plan stdout"));
      }
      break;
    }
    if (read.kind == LineRead::Kind::kEnd) break;
    std::string raw = std::move(read.text);
    std::string_view line = trim_space(raw);
    if (line.empty() || line.front() == '#') continue;
    Entry entry;
    try {
      entry = parse_ordered_json(line);
    } catch (const Error& e) {
      entry = e.with_context("invalid NDJSON from plan: " + shortened(line));
    }
    // A huge item's line is parsed now: it goes before the item moves on.
    std::string().swap(raw);
    if (!co_await send(*state, std::move(entry))) {
      consumer_gone = true;
      break;
    }
  }
  drop_reg = {};
  out.reset();

  if (consumer_gone || state->dropped.is_cancelled()) {
    co_await child.terminate(kDropGrace);
    co_return;
  }

  std::optional<ExitStatus> status;
  std::optional<Error> wait_error;
  try {
    status = co_await child.wait();
  } catch (...) {
    wait_error = current_error().with_context("wait plan process");
  }
  if (wait_error) co_return co_await send_error_and_end(state, std::move(*wait_error));
  if (!status->success()) {
    asio::steady_timer limit(co_await asio::this_coro::executor, kStderrDrainLimit);
    co_await (tail->done.wait() || limit.async_wait(asio::use_awaitable));
    std::string text = plan_failure_text(tail->snapshot());
    co_return co_await send_error_and_end(
        state, Error("plan script exited " + std::to_string(status->code) + ": " + text));
  }
  co_await send(*state, End{});
}

}  // namespace

std::string plan_failure_text(std::string_view stderr_text) {
  constexpr std::string_view kTraceback = "Traceback (most recent call last):";
  std::string_view text = trim_space(stderr_text);
  // The start of each of the last kFailureLines lines, oldest first.
  std::vector<std::size_t> starts;
  std::size_t end = text.size();
  while (starts.size() < kFailureLines && end > 0) {
    std::size_t nl = text.rfind('\n', end - 1);
    std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    starts.insert(starts.begin(), start);
    end = nl == std::string_view::npos ? 0 : nl;
  }
  std::size_t from = starts.empty() ? 0 : starts.front();
  // A traceback among them starts the text; the first one keeps the chain of
  // exceptions that led to the last.
  for (std::size_t start : starts) {
    if (text.substr(start, kTraceback.size()) == kTraceback) {
      from = start;
      break;
    }
  }
  if (text.size() - from > kFailureBytes) {
    // Cut at a line's start, never inside a character.
    from = text.size() - kFailureBytes;
    std::size_t nl = text.find('\n', from);
    if (nl != std::string_view::npos) from = nl + 1;
  }
  return std::string(text.substr(from));
}

PlanStream PlanStream::start(const asio::any_io_executor& ex, const PlanSource& source) {
  auto state = std::make_shared<State>(ex);
  auto fail = [&](Error error) {
    spawn_logged(state->strand, send_error_and_end(state, std::move(error)), kLog,
                 "plan start error could not be sent");
    return PlanStream(state);
  };

  std::error_code fs_error;
  auto script = std::filesystem::canonical(source.script, fs_error);
  if (fs_error) {
    return fail(
        Error(fs_error.message()).with_context("plan script not found: " + source.script.string()));
  }

  // `import tressel_drovar` at the top of a plan must work here too, where no
  // worker slot has installed the real module: a stand-in goes at the end of
  // the emitter's own sys.path, so nothing of the user's is shadowed. Not on
  // PYTHONPATH: the plan and whatever it starts see the run's path list and
  // nothing else.
  std::optional<TempDir> module_dir;
  std::string emitter;
  try {
    module_dir.emplace(TempDir::create("tressel-drovar-plan-"));
    // A JSON string is a Python string literal (a name that is not UTF-8
    // cannot be one, and fails here rather than in the child).
    emitter = "__import__(\"sys\").path.append(" + Json(module_dir->path().string()).dump() +
              ")\n" + std::string(embedded::kPlanEmitter);
    write_file_atomic(module_dir->path() / "tressel_drovar.py", embedded::kPlanSideModule);
    // Processes that plan() starts with multiprocessing's spawn or forkserver
    // methods import the plan afresh to unpickle its functions: under the
    // emitter's name for it, from the same directory.
    write_file_atomic(module_dir->path() / "user_plan.py",
                      "# The plan, under the name the plan emitter imported it as.\n"
                      "import importlib.util as _util, sys as _sys\n"
                      "_spec = _util.spec_from_file_location(__name__, " +
                          Json(script.string()).dump() +
                          ")\n"
                          "_mod = _util.module_from_spec(_spec)\n"
                          "_sys.modules[__name__] = _mod\n"
                          "_spec.loader.exec_module(_mod)\n");
  } catch (...) {
    return fail(current_error().with_context("prepare plan python"));
  }
  auto env = environment_map();
  if (source.pythonpath) env["PYTHONPATH"] = *source.pythonpath;
  for (const auto& [name, value] : source.job_env) env[name] = value;

  SpawnOptions options;
  options.env = std::move(env);
  options.program = source.python;
  options.args = {"-c", std::move(emitter), script.string()};
  options.args.insert(options.args.end(), source.script_args.begin(), source.script_args.end());
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  std::optional<Child> child;
  try {
    child.emplace(Child::spawn(ex, options));
  } catch (...) {
    return fail(current_error().with_context("spawn plan python: " + source.python));
  }
  kLog.debug("plan child started", {{"pid", child->pid()}, {"script", script.string()}});

  state->module_dir = std::move(module_dir);
  spawn_logged(state->strand, read_plan(state, std::move(*child), source.show_stderr_fd), kLog,
               "plan reader failed");
  return PlanStream(state);
}

PlanStream::PlanStream(PlanStream&&) noexcept = default;
PlanStream& PlanStream::operator=(PlanStream&& other) noexcept {
  if (this != &other) {
    PlanStream dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

PlanStream::~PlanStream() { close(); }

void PlanStream::close() {
  if (!state_) return;
  state_->dropped.cancel();
  // Closing discards buffered items and fails a send that is waiting for room.
  state_->channel.close();
}

asio::awaitable<std::optional<PlanStream::Item>> PlanStream::next() {
  if (state_->ended) co_return std::nullopt;
  boost::system::error_code ec;
  Entry entry =
      co_await state_->channel.async_receive(asio::redirect_error(asio::use_awaitable, ec));
  if (ec || std::holds_alternative<End>(entry)) {
    state_->ended = true;
    co_return std::nullopt;
  }
  if (auto* value = std::get_if<OrderedJson>(&entry)) co_return Item(std::move(*value));
  co_return Item(std::move(std::get<Error>(entry)));
}

asio::awaitable<std::optional<PlanStream::Task>> PlanStream::next_task() {
  auto item = co_await next();
  if (!item) co_return std::nullopt;
  if (auto* error = std::get_if<Error>(&*item)) co_return Task(std::move(*error));
  try {
    co_return Task(task_from_plan_item(std::move(std::get<OrderedJson>(*item))));
  } catch (const Error& e) {
    co_return Task(e);
  }
}

}  // namespace drovar

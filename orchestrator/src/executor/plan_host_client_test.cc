#include "executor/plan_host_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <optional>
#include <set>
#include <sstream>

#include "base/fs.h"
#include "base/process.h"
#include "base/test_support.h"
#include "base/text.h"
#include "embedded/python.h"

namespace drovar {
namespace {
namespace asio = boost::asio;

using testing::test_python;

// The relay's reply and its size check come from the result's text, encoded
// once; they must match what encoding the whole reply would give, and what
// the relay client prints (every character outside ASCII escaped).
TEST(RelayReply, MatchesTheWholeReplyEncodedAndThePrintedSize) {
  const char* values[] = {
      R"(null)",
      R"({"a":1,"b":[true,2.5,"x"]})",
      "\"h\u00e9llo \u2713 \U0001D11E \\u0001\\t\\\"\"",
      "\"\u00ff\u07ff\u0800\uffff\U00010000\U0010FFFF\"",
      R"([18446744073709551615,-9223372036854775808,1e308])",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    TaskResult result =
        TaskResult::success("t\u00e9", parse_ordered_json(value), "w0\u2713", 1.5);
    result.error = "\U0001F600";
    std::string text = to_compact(result.to_json());
    EXPECT_EQ(relay_reply_line(text), to_compact(OrderedJson{{"result", result.to_json()}}) + "\n");
    EXPECT_EQ(ascii_escaped_size(text), result.to_json().dump(-1, ' ', true).size());
  }
}

// Polls until `done` holds; fails loudly after a deadline generous enough for
// a busy machine.
void wait_for(const std::function<bool()>& done, const std::string& what) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "timed out waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A plan that records its hooks in files next to it, so tests can count them.
constexpr const char* kPlan = R"PY(
import os, sys, datetime, tressel_drovar
HERE = os.path.dirname(os.path.abspath(__file__))
print("import-time chatter")

def _mark(name):
    with open(os.path.join(HERE, name), "a") as f:
        f.write("x")

def setup_worker(ctx):
    _mark("setup")

def teardown_worker():
    _mark("teardown")

def execute(item):
    print("chatter from execute", item)
    kind = item.get("kind")
    if kind == "raise":
        raise ValueError("order cancelled")
    if kind == "set":
        return {1, 2}
    if kind == "date":
        return datetime.date(2026, 1, 2)
    if kind == "exit":
        os._exit(3)
    if kind == "sleep":
        _mark("sleeping")
        import time; time.sleep(60)
    if kind == "pid":
        return os.getpid()
    if kind == "orphans":
        # Each shell leaves an orphan behind; the count is of those left as
        # zombies under the host's own processes.
        import subprocess, time
        for _ in range(20):
            subprocess.run(["sh", "-c", "true &"])
        deadline = time.monotonic() + 30
        while True:
            zombies = 0
            for name in filter(str.isdigit, os.listdir("/proc")):
                try:
                    stat = open(f"/proc/{name}/stat").read()
                except OSError:
                    continue
                state, ppid = stat[stat.rfind(")") + 2:].split()[:2]
                zombies += state == "Z" and int(ppid) in (os.getpid(), os.getppid())
            if zombies == 0 or time.monotonic() > deadline:
                return zombies
            time.sleep(0.01)
    if kind == "huge message":
        raise ValueError("m" * 20_000_000)
    if kind == "circular":
        loop = []
        loop.append(loop)
        return loop
    if kind == "deep":
        value = []
        for _ in range(10_000):
            value = [value]
        return value
    if kind == "interrupt":
        raise KeyboardInterrupt
    if kind == "system exit":
        raise SystemExit(4)
    if kind == "unprintable":
        class Unprintable(Exception):
            def __str__(self):
                raise RuntimeError("no text")
        raise Unprintable()
    if kind == "too big":
        return "v" * 2_000_000
    if kind == "async":
        async def twice():
            return 2 * item["n"]
        return twice()
    return {"item": item, "ctx": tressel_drovar.context(), "argv": sys.argv[1:]}
)PY";

class PlanHostClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_.path() / "plan.py";
    std::ofstream(script_) << kPlan;
    PlanHostSettings settings{test_python(), script_, {"--n", "2"}, {}, {}};
    client_ = PlanHostClient::start(pool_.get_executor(), settings,
                                    OrderedJson{{"worker_id", "w0"}, {"job_id", "j"}}, "w0");
  }
  template <typename F>
  auto run(F&& body) {
    return asio::co_spawn(pool_, std::forward<F>(body), asio::use_future).get();
  }
  void TearDown() override {
    if (client_)
      run([&]() -> asio::awaitable<int> {
        co_await client_->shutdown();
        co_return 0;
      });
  }
  TaskResult execute(TaskExpr task) {
    return run([&]() -> asio::awaitable<TaskResult> { co_return co_await client_->execute(task); });
  }
  std::filesystem::path token_file() const { return relay_token_file(client_->scratch_dir()); }
  std::string marks(const char* name) {
    std::error_code ec;
    return std::filesystem::exists(dir_.path() / name) ? read_file(dir_.path() / name) : "";
  }

  TempDir dir_ = TempDir::create("drovar-host-test-");
  std::filesystem::path script_;
  asio::thread_pool pool_{2};
  std::shared_ptr<PlanHostClient> client_;
};

TEST_F(PlanHostClientTest, ExecutesTasksInOneHostDespiteUserOutput) {
  TaskResult r = execute({"7", "execute", {{"x", 1}, {"id", "inner"}}, OrderedJson::object()});
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.worker, "w0");
  EXPECT_EQ(to_compact((*r.value)["item"]), R"({"x":1,"id":"7"})");
  EXPECT_EQ((*r.value)["ctx"]["job_id"], "j");
  EXPECT_EQ((*r.value)["argv"], OrderedJson({"--n", "2"}));

  TaskResult bare = execute({"b", "execute", OrderedJson::object(), OrderedJson::object()});
  ASSERT_TRUE(bare.ok);
  EXPECT_EQ(to_compact((*bare.value)["item"]), R"({"id":"b"})");
  EXPECT_EQ(marks("setup"), "x");
}

TEST_F(PlanHostClientTest, UserExceptionIsAnExecuteFailureNotACancellation) {
  TaskResult r = execute({"e", "execute", {{"kind", "raise"}}, OrderedJson::object()});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.error_kind, ErrorKind::kExecute);
  EXPECT_FALSE(r.retryable);
  EXPECT_EQ(r.error->rfind("order cancelled\nTraceback (most recent call last):", 0), 0u)
      << *r.error;
  EXPECT_NE(r.traceback->find("ValueError: order cancelled"), std::string::npos);
  // The same host serves the next task.
  EXPECT_TRUE(execute({"ok", "execute", OrderedJson::object(), OrderedJson::object()}).ok);
  EXPECT_EQ(marks("setup"), "x");
}

TEST_F(PlanHostClientTest, ValuesJsonCannotHoldTravelAsText) {
  EXPECT_EQ(execute({"s", "execute", {{"kind", "set"}}, OrderedJson::object()}).value,
            OrderedJson("{1, 2}"));
  EXPECT_EQ(execute({"d", "execute", {{"kind", "date"}}, OrderedJson::object()}).value,
            OrderedJson("2026-01-02"));
}

TEST_F(PlanHostClientTest, CoroutineFromExecuteIsRunToItsValue) {
  TaskResult r = execute({"a", "execute", {{"kind", "async"}, {"n", 21}}, OrderedJson::object()});
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.value, OrderedJson(42));
}

TEST_F(PlanHostClientTest, DeadHostIsReplacedForTheNextTask) {
  TaskResult r = execute({"x", "execute", {{"kind", "exit"}}, OrderedJson::object()});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "plan execute host closed stdout");
  EXPECT_TRUE(execute({"ok", "execute", OrderedJson::object(), OrderedJson::object()}).ok);
  EXPECT_EQ(marks("setup"), "xx");
}

TEST_F(PlanHostClientTest, EveryPythonFailureIsTheTasksAndTheHostServesOn) {
  TaskExpr pid{"p", "execute", {{"kind", "pid"}}, OrderedJson::object()};
  TaskResult before = execute(pid);
  ASSERT_TRUE(before.ok) << before.error.value_or("");
  struct Case {
    const char* kind;
    const char* error_start;
  };
  const Case cases[] = {
      {"huge message", "mmmm"},
      {"circular", "value cannot be written as JSON: Circular reference detected"},
      {"deep", "value is nested too deeply for JSON"},
      {"interrupt", "KeyboardInterrupt\nTraceback"},
      {"system exit", "SystemExit: 4\nTraceback"},
      {"unprintable", "<Unprintable whose message could not be read>\nTraceback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    TaskResult r = execute({c.kind, "execute", {{"kind", c.kind}}, OrderedJson::object()});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error_kind, ErrorKind::kExecute);
    EXPECT_FALSE(r.retryable);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->rfind(c.error_start, 0), 0u) << r.error->substr(0, 200);
    // Small enough to travel through a Run's captured output.
    EXPECT_LT(r.error->size(), 128u << 10);
  }
  TaskResult huge = execute({"h", "execute", {{"kind", "huge message"}}, OrderedJson::object()});
  EXPECT_NE(huge.error->find("characters cut ...]"), std::string::npos);
  EXPECT_EQ(execute(pid).value, before.value) << "the same host serves on";
  EXPECT_EQ(marks("setup"), "x");
}

// A host lives as long as its slot, through any number of tasks; what their
// orphans leave when they end must not pile up.
TEST_F(PlanHostClientTest, OrphansOfTasksAreReapedAsTheyEnd) {
  TaskResult r = execute({"o", "execute", {{"kind", "orphans"}}, OrderedJson::object()});
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.value, OrderedJson(0));
}

TEST_F(PlanHostClientTest, HostKilledFromOutsideIsARetryableInfraFailure) {
  TaskResult first = execute({"p", "execute", {{"kind", "pid"}}, OrderedJson::object()});
  ASSERT_TRUE(first.ok) << first.error.value_or("");
  auto pending = asio::co_spawn(
      pool_,
      [&]() -> asio::awaitable<TaskResult> {
        co_return co_await client_->execute(
            {"slow", "execute", {{"kind", "sleep"}}, OrderedJson::object()});
      },
      asio::use_future);
  wait_for([&] { return marks("sleeping") == "x"; }, "execute to start sleeping");
  ASSERT_EQ(::kill(first.value->get<int>(), SIGKILL), 0);
  TaskResult r = pending.get();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.error_kind, ErrorKind::kInfra);
  EXPECT_TRUE(r.retryable);
  EXPECT_NE(r.error->find("killed by signal 9"), std::string::npos) << *r.error;
  EXPECT_TRUE(execute({"ok", "execute", OrderedJson::object(), OrderedJson::object()}).ok);
  EXPECT_EQ(marks("setup"), "xx");
}

TEST_F(PlanHostClientTest, ShutdownRunsTeardownOnce) {
  EXPECT_TRUE(execute({"a", "execute", OrderedJson::object(), OrderedJson::object()}).ok);
  run([&]() -> asio::awaitable<int> {
    co_await client_->shutdown();
    co_return 0;
  });
  client_.reset();
  EXPECT_EQ(marks("teardown"), "x");
}

// The relay client as a Run would start it, talking to this slot's relay.
struct RelayRun {
  ExitStatus status;
  std::string out, err;
};

// `pythonpath` and `cwd`, when given, replace the inherited ones.
RelayRun run_python(asio::thread_pool& pool, std::vector<std::string> args,
                    std::optional<std::filesystem::path> pythonpath = std::nullopt,
                    std::optional<std::filesystem::path> cwd = std::nullopt) {
  SpawnOptions o;
  o.program = test_python();
  o.args = std::move(args);
  o.cwd = cwd;
  if (pythonpath) {
    o.env.emplace();
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq != std::string::npos) (*o.env)[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    (*o.env)["PYTHONPATH"] = pythonpath->string();
  }
  o.stdout_mode = Stdio::kPipe;
  o.stderr_mode = Stdio::kPipe;
  return asio::co_spawn(
             pool,
             [&]() -> asio::awaitable<RelayRun> {
               Child child = Child::spawn(co_await asio::this_coro::executor, o);
               RelayRun r;
               auto text = [](std::variant<std::string, Error> read) {
                 if (auto* error = std::get_if<Error>(&read)) throw *error;
                 return std::get<std::string>(std::move(read));
               };
               r.out = text(co_await read_to_end(std::move(child.stdout_pipe())));
               r.err = text(co_await read_to_end(std::move(child.stderr_pipe())));
               r.status = co_await child.wait();
               co_return r;
             },
             asio::use_future)
      .get();
}

// `interpreter_flags` go before the Run's own `-u -c`; `user_dir`, when
// given, is both the working directory and PYTHONPATH.
RelayRun run_relay_client(asio::thread_pool& pool, const PlanHostClient& client,
                          const std::filesystem::path& token_file, const TaskExpr& task,
                          std::vector<std::string> interpreter_flags = {},
                          std::optional<std::filesystem::path> user_dir = std::nullopt) {
  auto task_file = client.scratch_dir() / "task.json";
  write_file_atomic(task_file, to_compact(task.to_json()));
  std::vector<std::string> args = std::move(interpreter_flags);
  args.insert(args.end(), {"-u", "-c", std::string(embedded::kRelayClient), client.relay_endpoint(),
                           token_file.string(), task_file.string(), client.worker_id()});
  return run_python(pool, std::move(args), user_dir, user_dir);
}

TEST_F(PlanHostClientTest, RelayClientPrintsTheResultAndExitsByIt) {
  TaskExpr ok{"r1", "execute", {{"x", 2}}, OrderedJson::object()};
  RelayRun r = run_relay_client(pool_, *client_, token_file(), ok);
  EXPECT_EQ(r.status.code, 0) << r.err;
  TaskResult printed = TaskResult::from_json_text(r.out);
  EXPECT_TRUE(printed.ok);
  EXPECT_EQ(r.out.find(' '), std::string::npos) << "compact separators";

  TaskExpr bad{"r2", "execute", {{"kind", "raise"}}, OrderedJson::object()};
  EXPECT_EQ(run_relay_client(pool_, *client_, token_file(), bad).status.code, 1);
}

// Runs `checks` in Python after loading `program` (one of the embedded
// programs) into the dict `loaded`, with outcome(f, ...) giving f's result or
// exception as text; the checks print every difference they find.
std::string json_differences(asio::thread_pool& pool, const std::filesystem::path& dir,
                             std::string_view program, const char* checks) {
  auto script = dir / "program.py";
  std::ofstream(script) << program;
  std::string code = R"PY(
import json, sys
loaded = {"__name__": "embedded_program"}
exec(open(sys.argv[1]).read(), loaded)
def outcome(f, *a, **k):
    try:
        return repr(f(*a, **k))
    except Exception as e:
        return type(e).__name__ + ": " + str(e)
)PY";
  RelayRun r = run_python(pool, {"-c", code + checks, script.string()});
  EXPECT_EQ(r.status.code, 0) << r.err;
  return r.out;
}

// The relay client reads and writes JSON without the json module (its import
// is most of the client's start-up); what it reads and prints must still be
// exactly what json.loads and json.dumps make of the same bytes, errors
// included.
TEST_F(PlanHostClientTest, RelayClientCodecMatchesTheJsonModule) {
  constexpr const char* kCompare = R"PY(
deep = "[" * 3000 + "]" * 3000
docs = [
    '{"a": 1}', '{"s":"\u00e9\\u2028\\ud83d\\ude00\\u0000\\"\\\\/", "t": "\\ud800"}',
    '{"f": [2.5, 1e16, 1e-07, -0.0, 3.0, 1.7976931348623157e+308, 5e-324, 1e400]}',
    '{"n": null, "t": true, "f": false, "i": -123456789012345678901234567890}',
    '{"x": [[[]], {}], "y": [{"z": "w"}], "a": 1, "a": 2}', '{"c": [NaN, Infinity, -Infinity]}',
    '{"a": 1} \t\r\n', ' {"a": 1}', '{"a": 1}x', '{"a": ', '{}', '[1]', '"s"', '',
    '\ufeff{"a": 1}', '{"d": ' + deep + '}', '{"i": ' + "9" * 5000 + '}',
]
forms = [d for d in docs] + [d.encode("utf-8", "surrogatepass") for d in docs]
forms += [b'\xef\xbb\xbf{"a":1}', '{"a":1}'.encode("utf-16-le"), b'{"a":"\xff"}']
for form in forms:
    want, got = outcome(json.loads, form), outcome(loaded["_loads"], form)
    if got != want:
        print("read", repr(form)[:60], got[:60], want[:60])
    if not want.startswith("{"):
        continue
    value = json.loads(form)
    for seps in ((",", ":"), (", ", ": ")):
        want, got = outcome(json.dumps, value, separators=seps), outcome(loaded["_dumps"], value, *seps)
        if got != want:
            print("write", repr(form)[:60], got[:60], want[:60])
)PY";
  EXPECT_EQ(json_differences(pool_, dir_.path(), embedded::kRelayClient, kCompare), "");
}

// Modules named in `python -X importtime` output.
std::set<std::string> imported_modules(const std::string& importtime_log) {
  std::set<std::string> modules;
  std::istringstream lines(importtime_log);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("import time:", 0) != 0) continue;
    std::string module = line.substr(line.rfind('|') + 1);
    modules.insert(module.substr(module.find_first_not_of(' ')));
  }
  return modules;
}

TEST_F(PlanHostClientTest, RelayClientStartsWithoutJsonSocketOrIdna) {
  TaskExpr t{"r", "execute", {{"x", "\u00e9"}}, OrderedJson::object()};
  RelayRun r = run_relay_client(pool_, *client_, token_file(), t, {"-X", "importtime"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(TaskResult::from_json_text(r.out).ok);
  // What the interpreter's own start-up imports (site hooks) is not the client's doing.
  auto bare = imported_modules(run_python(pool_, {"-X", "importtime", "-c", "pass"}).err);
  for (const std::string& module : imported_modules(r.err)) {
    if (bare.contains(module)) continue;
    for (const char* heavy : {"json", "socket", "encodings.idna", "re"}) {
      EXPECT_NE(module, heavy);
    }
  }
}

// The plan's directory is on PYTHONPATH and the Run starts in the user's
// working directory; modules there named like the ones the client needs must
// not replace them.
TEST_F(PlanHostClientTest, RelayClientIgnoresUserModulesOfTheSameName) {
  auto user_dir = dir_.path() / "user";
  std::filesystem::create_directory(user_dir);
  for (const char* name : {"_json", "_socket", "json", "socket", "re", "enum"}) {
    std::ofstream(user_dir / (std::string(name) + ".py")) << "raise SystemExit('shadowed')\n";
  }
  TaskExpr t{"r", "execute", {{"x", 1}}, OrderedJson::object()};
  RelayRun r = run_relay_client(pool_, *client_, token_file(), t, {}, user_dir);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(TaskResult::from_json_text(r.out).ok) << r.out;
}

TEST_F(PlanHostClientTest, WrongTokenIsClosedWithoutAReply) {
  TaskExpr t{"r", "execute", OrderedJson::object(), OrderedJson::object()};
  auto wrong = dir_.path() / "wrong-token";
  write_file_atomic(wrong, std::string(client_->relay_token().size(), '0'));
  RelayRun r = run_relay_client(pool_, *client_, wrong, t);
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Drovar plan host closed without a result"), std::string::npos) << r.err;
}

TEST_F(PlanHostClientTest, TokenFileIsTheOwnersAlone) {
  auto status = std::filesystem::status(token_file());
  EXPECT_EQ(status.permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::string(trim_space(read_file(token_file()))), client_->relay_token());
}

TEST_F(PlanHostClientTest, ResultTooLargeForTheRunsOutputIsAClearFailure) {
  TaskExpr t{"big", "execute", {{"kind", "too big"}}, OrderedJson::object()};
  RelayRun r = run_relay_client(pool_, *client_, token_file(), t);
  EXPECT_EQ(r.status.code, 1) << r.err;
  TaskResult printed = TaskResult::from_json_text(r.out);
  EXPECT_FALSE(printed.ok);
  EXPECT_NE(printed.error->find("exceeds the output limit of 1048576 bytes"), std::string::npos) << *printed.error;
}

// What this process holds: the relay runs inside it.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

long resident_kib() {
  std::istringstream status(read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A connected blocking socket to the relay, or -1.
int connect_to_relay(const std::string& endpoint) {
  auto colon = endpoint.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(endpoint.substr(colon + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(PlanHostClientTest, StrangersFloodingTheRelayCostItNeitherDescriptorsNorMemory) {
  TaskExpr t{"r", "execute", {{"x", 1}}, OrderedJson::object()};
  ASSERT_EQ(run_relay_client(pool_, *client_, token_file(), t).status.code, 0);
  std::size_t descriptors_before = open_descriptors();
  long memory_before = resident_kib();

  constexpr int kSilent = 300;
  constexpr int kFloods = 12;
  std::vector<int> held;
  for (int i = 0; i < kSilent; ++i) {
    int fd = connect_to_relay(client_->relay_endpoint());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // Lines without end: each sender stops when the relay drops it or when all
  // is sent, and keeps its connection open either way.
  std::vector<int> flooding(kFloods, -1);
  std::vector<std::thread> senders;
  for (int i = 0; i < kFloods; ++i) {
    flooding[i] = connect_to_relay(client_->relay_endpoint());
    ASSERT_GE(flooding[i], 0);
    senders.emplace_back([fd = flooding[i]] {
      std::string chunk(1 << 20, 'x');
      for (int mib = 0; mib < 24; ++mib) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
      }
    });
  }
  for (auto& sender : senders) sender.join();

  RelayRun r = run_relay_client(pool_, *client_, token_file(), t);
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_TRUE(TaskResult::from_json_text(r.out).ok) << r.out;
  EXPECT_LT(open_descriptors(), descriptors_before + kSilent + kFloods + 40);
  EXPECT_LT(resident_kib() - memory_before, 64 << 10);
  for (int fd : held) ::close(fd);
  for (int fd : flooding) ::close(fd);
}

// The host reads requests and writes replies without the json package; what
// it reads and writes must still be exactly what json would.
TEST_F(PlanHostClientTest, HostCodecMatchesTheJsonModule) {
  constexpr const char* kCompare = R"PY(
import datetime, decimal
loop = []
loop.append(loop)
deep = "[" * 3000 + "]" * 3000
values = [None, True, -7, 2 ** 100, 2.5, float("nan"), float("-inf"), "\u00e9\u2028\U0001F600\"\\",
          [1, (2, 3)], {"a": {1: 2, 2.5: 3, None: 4, True: 5}}, {(1, 2): 3}, {1, 2},
          datetime.date(2026, 1, 2), decimal.Decimal("1.10"), loop, {"x": [float("inf")]}, b"raw"]
for allow_nan in (True, False):
    for value in values:
        want = outcome(json.dumps, value, allow_nan=allow_nan, default=str)
        got = outcome(loaded["_fast_dumps"], value, allow_nan=allow_nan)
        if got != want:
            print("write", repr(value)[:60], got[:60], want[:60])
docs = ['{"a": 1}', '{"s": "\\ud83d\\ude00\\u0000\\ud800", "f": [1e400, -0.0, NaN]}', '{"a": 1}x',
        '{"a": ', '{}', '[1]', '"s"', '', ' {"a": 1}', '{"a": 1} ', '{"d": ' + deep + '}',
        '{"i": ' + "9" * 5000 + '}', '{"a": 1, "a": 2}']
for doc in docs:
    want, got = outcome(json.loads, doc), outcome(loaded["_loads"], doc)
    if got != want:
        print("read", repr(doc)[:60], got[:60], want[:60])
)PY";
  EXPECT_EQ(json_differences(pool_, dir_.path(), embedded::kHostJson, kCompare), "");
}

// Every slot starts a host and its first task waits for that start: what only
// some runs need (json with re and enum, traceback, pathlib, importlib.util,
// asyncio) is imported by the runs that need it.
TEST_F(PlanHostClientTest, HostStartsWithoutModulesOnlySomeRunsNeed) {
  auto script = dir_.path() / "modules.py";
  std::ofstream(script) << "import sys\ndef execute(item):\n    return sorted(sys.modules)\n";
  PlanHostSettings settings{test_python(), script, {}, {}, {}};
  auto client = PlanHostClient::start(pool_.get_executor(), settings, OrderedJson::object(), "w1");
  TaskResult r = run([&]() -> asio::awaitable<TaskResult> {
    TaskResult result = co_await client->execute({"m", "execute", {}, OrderedJson::object()});
    co_await client->shutdown();
    co_return result;
  });
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  // What the interpreter's own start-up imports (site hooks) is not the host's doing.
  std::set<std::string> bare;
  std::istringstream lines(
      run_python(pool_, {"-c", "import sys; print(*sys.modules, sep='\\n')"}).out);
  for (std::string line; std::getline(lines, line);) bare.insert(line);
  for (const auto& m : *r.value) {
    std::string module = m.get<std::string>();
    if (bare.contains(module)) continue;
    for (const char* heavy : {"json", "re", "enum", "traceback", "pathlib", "importlib.util",
                              "asyncio", "copy"}) {
      EXPECT_NE(module, heavy);
    }
  }
}

// A slot starts its host beside the first task's Run; the task then finds it
// running and is served by it, and a host that cannot start is reported by
// the task as it always was.
TEST_F(PlanHostClientTest, PrestartedHostServesTheFirstTask) {
  client_->prestart_host();
  pid_t prestarted = client_->host_pid();
  EXPECT_NE(prestarted, 0);
  client_->prestart_host();  // a second call starts no second host
  EXPECT_EQ(client_->host_pid(), prestarted);
  EXPECT_TRUE(execute({"a", "execute", OrderedJson::object(), OrderedJson::object()}).ok);
  EXPECT_EQ(client_->host_pid(), prestarted);
  EXPECT_EQ(marks("setup"), "x");

  PlanHostSettings missing{(dir_.path() / "no-such-python").string(), script_, {}, {}, {}};
  auto broken = PlanHostClient::start(pool_.get_executor(), missing, OrderedJson::object(), "w1");
  broken->prestart_host();
  EXPECT_EQ(broken->host_pid(), 0);
  TaskResult r = run([&]() -> asio::awaitable<TaskResult> {
    co_return co_await broken->execute({"b", "execute", {}, OrderedJson::object()});
  });
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_kind, ErrorKind::kExecute);
  EXPECT_EQ(r.error->rfind("spawn plan execute host", 0), 0u) << *r.error;
}

TEST_F(PlanHostClientTest, ShutdownDuringExecuteKillsTheHost) {
  auto pending = asio::co_spawn(
      pool_,
      [&]() -> asio::awaitable<TaskResult> {
        co_return co_await client_->execute(
            {"slow", "execute", {{"kind", "sleep"}}, OrderedJson::object()});
      },
      asio::use_future);
  wait_for([&] { return marks("sleeping") == "x"; }, "execute to start sleeping");
  auto started = std::chrono::steady_clock::now();
  run([&]() -> asio::awaitable<int> {
    co_await client_->shutdown();
    co_return 0;
  });
  TaskResult r = pending.get();
  EXPECT_TRUE(r.cancelled);
  // The host was killed, not waited for: execute() would have slept a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  client_.reset();
}

}  // namespace
}  // namespace drovar

// annalet figures: the request round trip, and durable commit throughput set
// beside a plain SQLite loop on the same disk, measured in one run.
//
//   build/bin/annalet_bench [--dir DIR] [--commits N] [--round-trips N] [--clients N]
//                           [--postgres URI]
//
// What each side does per commit:
//   annalet       a `commit_run` request over loopback TCP to `annalet serve`
//                 (one connection per request, as drovar sends it), which
//                 reads the Run's row, applies the commit rule, rewrites the
//                 row, drops the Run's Attempt record and commits with the log
//                 fsynced (synchronous=FULL) before it answers.
//   in-process    the same store's answer to the same request, called
//                 directly: what the storage costs without the round trip.
//   plain SQLite  BEGIN IMMEDIATE, read a row of a table of the store's shape
//                 (text key, WITHOUT ROWID), rewrite it with a record of the
//                 stored size, COMMIT under the store's pragmas and
//                 synchronous=FULL.
//   PostgreSQL    with --postgres URI, the `annalet` side again with the
//                 records in that database (tables created there if missing).
//   baseline      with --baseline BINARY, the `annalet` side again with that
//                 binary (say, one built before a change) and the same client.
//   bare          the ceiling of the `annalet` ratio on this machine: a bare
//                 loopback exchange (blocking connect, one short line each
//                 way, close) with a child process that makes a 4 KiB write
//                 durable (pwrite, fdatasync) before it answers, set beside
//                 the same durable write made in-process. The difference is
//                 what the exchange alone costs; no store answering on a
//                 connection per request, as the protocol has it, commits
//                 faster than the plain loop plus that for a client that
//                 waits for each answer (with --clients N, round trips
//                 overlap and the cap does not apply).
// Every side first writes its leased rows untimed (the store's standing,
// unsynced mode, as leases are written), so each commit updates a row that
// exists. The sides run in alternating slices of the commits, so a load that
// comes and goes on a shared machine weighs on all of them alike.
//
// DIR (default: a fresh directory under the system temporary directory) should
// sit on the disk whose figures matter: every side writes there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "annalet/src/sqlite_control_store.h"
#include "base/cancel_token.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/annalet_process.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace drovar;

namespace {

constexpr int kSlices = 10;
constexpr const char* kDigest =
    "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Unique per bench run: a database may keep the Runs of earlier ones.
std::string run_id(int i) {
  static const std::string prefix = "run-" + std::to_string(::getpid()) + "-";
  return prefix + std::to_string(i);
}

RunCommit commit_of(int i, std::uint64_t epoch) {
  return {run_id(i), "t", "attempt-" + std::to_string(i), epoch, RunState::kCompleted,
          std::nullopt, kDigest};
}

void check(sqlite3* db, int rc, int expected) {
  if (rc != expected) throw Error(sqlite3_errmsg(db));
}

// The plain loop's database: rows of the store's shape, written in advance.
class PlainSqlite {
 public:
  PlainSqlite(const fs::path& path, int rows) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw Error("open " + path.string());
    exec(annalet::kControlStorePragmas);
    exec("CREATE TABLE runs (run_id TEXT PRIMARY KEY, record TEXT NOT NULL) WITHOUT ROWID");
    exec("BEGIN");
    sqlite3_stmt* insert = prepare("INSERT INTO runs VALUES (?1, ?2)");
    for (int i = 0; i < rows; ++i) {
      bind(insert, run_id(i), std::string(120, 'l'));
      check(db_, sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    exec(annalet::kSyncedWritePragma);
    select_ = prepare("SELECT record FROM runs WHERE run_id = ?1");
    update_ = prepare("UPDATE runs SET record = ?2 WHERE run_id = ?1");
  }
  ~PlainSqlite() {
    sqlite3_finalize(select_);
    sqlite3_finalize(update_);
    sqlite3_close(db_);
  }

  // Commits rows [from, to), one transaction each.
  void commit(int from, int to) {
    // About the size of a stored Run record with its commit.
    const std::string record(230, 'c');
    for (int i = from; i < to; ++i) {
      std::string id = run_id(i);
      exec("BEGIN IMMEDIATE");
      bind(select_, id);
      check(db_, sqlite3_step(select_), SQLITE_ROW);
      sqlite3_reset(select_);
      bind(update_, id, record);
      check(db_, sqlite3_step(update_), SQLITE_DONE);
      sqlite3_reset(update_);
      exec("COMMIT");
    }
  }

 private:
  void exec(const char* sql) { check(db_, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    check(db_, sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK);
    return stmt;
  }
  void bind(sqlite3_stmt* stmt, const std::string& id, const std::string& record = {}) {
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    if (!record.empty()) sqlite3_bind_text(stmt, 2, record.c_str(), -1, SQLITE_TRANSIENT);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
};

// The store called directly, leases granted in advance.
class InProcessStore {
 public:
  InProcessStore(const fs::path& dir, int commits)
      : store_(annalet::SqliteControlStore::open(dir)) {
    for (int i = 0; i < commits; ++i) {
      auto r = store_->handle(AcquireLeaseRequest{run_id(i), "t", "bench", 600000}, now());
      epochs_.push_back(std::get<LeaseAcquired>(std::get<LeaseAcquireResponse>(r).outcome).lease.epoch);
    }
  }
  void commit(int from, int to) {
    for (int i = from; i < to; ++i) {
      auto r = store_->handle(CommitRunRequest{commit_of(i, epochs_[i])}, now());
      if (!std::holds_alternative<CommitCommitted>(std::get<CommitRunResponse>(r).outcome)) {
        throw Error("commit refused");
      }
    }
  }

 private:
  static std::uint64_t now() { return 1000000; }
  std::unique_ptr<annalet::SqliteControlStore> store_;
  std::vector<std::uint64_t> epochs_;
};

// The bare exchange and the bare durable write (see the header).
class BareFloor {
 public:
  // Forks the child that answers, before any thread of this process starts.
  explicit BareFloor(const fs::path& dir)
      : local_(open_blocks(dir / "bare-local")), remote_(open_blocks(dir / "bare-remote")) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address_;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &size) != 0) {
      throw Error("bare exchange: listen on loopback");
    }
    child_ = ::fork();
    if (child_ < 0) throw Error("bare exchange: fork");
    if (child_ == 0) serve();
    ::close(listener_);
  }
  ~BareFloor() {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
    ::close(local_);
    ::close(remote_);
  }

  void local(int from, int to) {
    for (int i = from; i < to; ++i) durable_write(local_, i);
  }
  void remote(int from, int to) {
    char line[64];
    std::memset(line, 'x', sizeof line);
    line[sizeof line - 1] = '\n';
    for (int i = from; i < to; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0 ||
          ::send(fd, line, sizeof line, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof line)) {
        throw Error("bare exchange: send");
      }
      char answer[sizeof line];
      std::size_t got = 0;
      while (got < sizeof answer) {
        ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0) throw Error("bare exchange: the child did not answer");
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }

 private:
  static constexpr int kBlocks = 256;

  static int open_blocks(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw Error("bare exchange: open " + path.string());
    for (int i = 0; i < kBlocks; ++i) durable_write(fd, i);
    return fd;
  }
  static void durable_write(int fd, int i) {
    static const std::string block(4096, 'b');
    if (::pwrite(fd, block.data(), block.size(), static_cast<off_t>(i % kBlocks) * 4096) !=
            static_cast<ssize_t>(block.size()) ||
        ::fdatasync(fd) != 0) {
      throw Error("bare exchange: durable write");
    }
  }
  // The child: one line in, the write made durable, the line back, close.
  [[noreturn]] void serve() {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    char line[4096];
    for (int i = 0;; ++i) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) ::_exit(0);
      ssize_t n = ::recv(fd, line, sizeof line, 0);
      if (n > 0) {
        durable_write(remote_, i);
        ::send(fd, line, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  int local_, remote_, listener_ = -1;
  sockaddr_in address_{};
  pid_t child_ = -1;
};

struct Figures {
  std::vector<double> round_trip_us;
  double annalet_seconds = 0, in_process_seconds = 0, plain_seconds = 0, postgres_seconds = 0,
         baseline_seconds = 0, bare_remote_seconds = 0, bare_local_seconds = 0;
};

// `clients` callers commit Runs [from, to) at once, each waiting for its
// acknowledgement.
asio::awaitable<void> commit_over_the_wire(AnnaletControlClient& client,
                                           const std::vector<std::uint64_t>& epochs, int from,
                                           int to, int clients) {
  auto executor = co_await asio::this_coro::executor;
  int next = from, done = 0;
  CancelToken finished;
  for (int c = 0; c < clients; ++c) {
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          while (next < to) {
            int i = next++;
            auto outcome = co_await client.commit_run(commit_of(i, epochs[i]));
            if (!std::holds_alternative<CommitCommitted>(outcome)) throw Error("commit refused");
          }
          if (++done == clients) finished.cancel();
        },
        asio::detached);
  }
  co_await finished.wait();
}

// Starts a store on `root` and takes a lease on each Run, untimed.
asio::awaitable<std::pair<AnnaletService, std::vector<std::uint64_t>>> leased_store(
    std::string root, int commits, std::optional<std::string> binary = std::nullopt) {
  AnnaletService store = co_await start_annalet(
      {.binary = binary.value_or(
           (fs::read_symlink("/proc/self/exe").parent_path() / "annalet").string()),
       .control_root = std::move(root)});
  std::vector<std::uint64_t> epochs;
  for (int i = 0; i < commits; ++i) {
    auto outcome = co_await store.client->acquire_lease(run_id(i), "t", "bench", 600000);
    epochs.push_back(std::get<LeaseAcquired>(outcome).lease.epoch);
  }
  co_return std::pair{std::move(store), std::move(epochs)};
}

asio::awaitable<Figures> measure(fs::path dir, int round_trips, int commits, int clients,
                                 std::optional<std::string> postgres,
                                 std::optional<std::string> baseline, BareFloor& bare) {
  auto [store, epochs] = co_await leased_store((dir / "store").string(), commits);
  Figures figures;

  // Round trip: one get_run at a time (a read, so no disk write in it).
  for (int i = 0; i < round_trips; ++i) {
    auto start = Clock::now();
    co_await store.client->get_run("nothing");
    figures.round_trip_us.push_back(seconds_since(start) * 1e6);
  }

  // Leases and rows first, untimed: the figures are the commits alone.
  std::optional<std::pair<AnnaletService, std::vector<std::uint64_t>>> on_postgres;
  if (postgres) on_postgres = co_await leased_store(*postgres, commits);
  std::optional<std::pair<AnnaletService, std::vector<std::uint64_t>>> on_baseline;
  if (baseline) {
    on_baseline = co_await leased_store((dir / "baseline").string(), commits, baseline);
  }
  InProcessStore in_process(dir / "in-process" / "run-control", commits);
  PlainSqlite plain(dir / "plain.sqlite3", commits);

  for (int slice = 0; slice < kSlices; ++slice) {
    int from = commits * slice / kSlices, to = commits * (slice + 1) / kSlices;
    auto start = Clock::now();
    co_await commit_over_the_wire(*store.client, epochs, from, to, clients);
    figures.annalet_seconds += seconds_since(start);
    start = Clock::now();
    in_process.commit(from, to);
    figures.in_process_seconds += seconds_since(start);
    start = Clock::now();
    plain.commit(from, to);
    figures.plain_seconds += seconds_since(start);
    if (on_postgres) {
      start = Clock::now();
      co_await commit_over_the_wire(*on_postgres->first.client, on_postgres->second, from, to,
                                    clients);
      figures.postgres_seconds += seconds_since(start);
    }
    if (on_baseline) {
      start = Clock::now();
      co_await commit_over_the_wire(*on_baseline->first.client, on_baseline->second, from, to,
                                    clients);
      figures.baseline_seconds += seconds_since(start);
    }
    start = Clock::now();
    bare.remote(from, to);
    figures.bare_remote_seconds += seconds_since(start);
    start = Clock::now();
    bare.local(from, to);
    figures.bare_local_seconds += seconds_since(start);
  }
  if (on_postgres) co_await on_postgres->first.process->stop();
  if (on_baseline) co_await on_baseline->first.process->stop();
  co_await store.process->stop();
  co_return figures;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> dir_arg;
  std::optional<std::string> postgres, baseline;
  int commits = 2000, round_trips = 2000, clients = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--dir") dir_arg = argv[i + 1];
    if (name == "--commits") commits = std::stoi(argv[i + 1]);
    if (name == "--round-trips") round_trips = std::stoi(argv[i + 1]);
    if (name == "--clients") clients = std::stoi(argv[i + 1]);
    if (name == "--postgres") postgres = argv[i + 1];
    if (name == "--baseline") baseline = argv[i + 1];
  }
  try {
    std::optional<TempDir> temp;
    fs::path dir;
    if (dir_arg) {
      dir = *dir_arg / ("annalet-bench-" + std::to_string(::getpid()));
      fs::create_directories(dir);
    } else {
      temp = TempDir::create("annalet-bench-");
      dir = temp->path();
    }

    BareFloor bare(dir);
    asio::io_context io;
    auto future = asio::co_spawn(
        io, measure(dir, round_trips, commits, clients, postgres, baseline, bare),
        asio::use_future);
    io.run();
    Figures f = future.get();
    double annalet = commits / f.annalet_seconds;
    double in_process = commits / f.in_process_seconds;
    double plain = commits / f.plain_seconds;

    std::printf("annalet request round trip (get_run, %d sequential): p50 %.0f us, p99 %.0f us\n",
                round_trips, percentile(f.round_trip_us, 0.5), percentile(f.round_trip_us, 0.99));
    std::printf("annalet durable commits: %.0f /s (%d commit_run, %d client(s) at once)\n",
                annalet, commits, clients);
    std::printf("store in-process durable commits: %.0f /s\n", in_process);
    std::printf("plain SQLite read+update+commit, same pragmas, same disk: %.0f /s\n", plain);
    std::printf("ratio in-process store / plain SQLite: %.2f\n", in_process / plain);
    std::printf("ratio annalet / plain SQLite: %.2f (target >= 0.70)\n", annalet / plain);
    if (postgres) {
      double on_postgres = commits / f.postgres_seconds;
      std::printf("annalet on PostgreSQL durable commits: %.0f /s (ratio to annalet on SQLite: %.2f)\n",
                  on_postgres, on_postgres / annalet);
    }
    // What a bare exchange adds to a durable write, added to the plain
    // loop's commit: the best the annalet side could do.
    double exchange_us = (f.bare_remote_seconds - f.bare_local_seconds) / commits * 1e6;
    double plain_us = f.plain_seconds / commits * 1e6;
    std::printf("bare loopback exchange around a durable 4 KiB write: %.0f /s, the write alone: "
                "%.0f /s; the exchange adds %.0f us, which caps annalet / plain SQLite at %.2f "
                "here for one client at a time\n",
                commits / f.bare_remote_seconds, commits / f.bare_local_seconds, exchange_us,
                plain_us / (plain_us + exchange_us));
    if (baseline) {
      double before = commits / f.baseline_seconds;
      std::printf("baseline annalet %s durable commits: %.0f /s (ratio to plain SQLite: %.2f)\n",
                  baseline->c_str(), before, before / plain);
    }
    if (dir_arg) fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "annalet_bench: error: %s\n", e.what());
    return 1;
  }
  return 0;
}

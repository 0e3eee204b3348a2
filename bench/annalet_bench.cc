// annalet figures: the request round trip, and durable commit throughput set
// beside a plain SQLite insert-and-commit loop with the same pragmas on the
// same disk, measured in one run.
//
//   build/bin/annalet_bench [--dir DIR] [--commits N] [--round-trips N] [--clients N]
//
// DIR (default: a fresh directory under the system temporary directory) should
// sit on the disk whose figures matter: both loops write there.
#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "annalet/src/control_store.h"
#include "base/cancel_token.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/annalet_process.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace drovar;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The plain loop: one INSERT per transaction, each committed durably.
double plain_sqlite_commits_per_second(const fs::path& dir, int commits) {
  fs::path path = dir / "plain.sqlite3";
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw Error("open " + path.string());
  sqlite3_exec(db, annalet::kControlStorePragmas, nullptr, nullptr, nullptr);
  sqlite3_exec(db, annalet::kSyncedWritePragma, nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS runs (run_id TEXT PRIMARY KEY, record TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO runs VALUES (?1, ?2)", -1, &insert, nullptr);
  // About the size of a stored Run record with its commit.
  std::string record(420, 'x');
  auto start = Clock::now();
  for (int i = 0; i < commits; ++i) {
    std::string id = "run-" + std::to_string(i);
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, record.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(insert) != SQLITE_DONE) throw Error(sqlite3_errmsg(db));
    sqlite3_reset(insert);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw Error(sqlite3_errmsg(db));
    }
  }
  double rate = commits / seconds_since(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return rate;
}

struct Figures {
  std::vector<double> round_trip_us;
  double commits_per_second = 0;
};

asio::awaitable<Figures> measure_annalet(fs::path dir, int round_trips, int commits, int clients) {
  AnnaletService store = co_await start_annalet(
      {.binary = (fs::read_symlink("/proc/self/exe").parent_path() / "annalet").string(),
       .control_root = dir.string()});
  Figures figures;

  // Round trip: one get_run at a time (a read, so no disk write in it).
  for (int i = 0; i < round_trips; ++i) {
    auto start = Clock::now();
    co_await store.client->get_run("nothing");
    figures.round_trip_us.push_back(seconds_since(start) * 1e6);
  }

  // Leases first, untimed: the figure is the commit alone.
  std::vector<std::uint64_t> epochs;
  for (int i = 0; i < commits; ++i) {
    auto outcome =
        co_await store.client->acquire_lease("run-" + std::to_string(i), "t", "bench", 600000);
    epochs.push_back(std::get<LeaseAcquired>(outcome).lease.epoch);
  }
  // `clients` callers commit at once, each waiting for its acknowledgement.
  auto executor = co_await asio::this_coro::executor;
  int next = 0, done = 0;
  CancelToken finished;
  auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          while (next < commits) {
            int i = next++;
            RunCommit commit{"run-" + std::to_string(i), "t", "attempt-" + std::to_string(i),
                             epochs[i], RunState::kCompleted, std::nullopt,
                             "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};
            auto outcome = co_await store.client->commit_run(commit);
            if (!std::holds_alternative<CommitCommitted>(outcome)) throw Error("commit refused");
          }
          if (++done == clients) finished.cancel();
        },
        asio::detached);
  }
  co_await finished.wait();
  figures.commits_per_second = commits / seconds_since(start);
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
  int commits = 2000, round_trips = 2000, clients = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--dir") dir_arg = argv[i + 1];
    if (name == "--commits") commits = std::stoi(argv[i + 1]);
    if (name == "--round-trips") round_trips = std::stoi(argv[i + 1]);
    if (name == "--clients") clients = std::stoi(argv[i + 1]);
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

    asio::io_context io;
    auto future = asio::co_spawn(io, measure_annalet(dir / "store", round_trips, commits, clients),
                                 asio::use_future);
    io.run();
    Figures f = future.get();
    double plain = plain_sqlite_commits_per_second(dir, commits);

    std::printf("annalet request round trip (get_run, %d sequential): p50 %.0f us, p99 %.0f us\n",
                round_trips, percentile(f.round_trip_us, 0.5), percentile(f.round_trip_us, 0.99));
    std::printf("annalet durable commits: %.0f /s (%d commit_run, %d client(s) at once)\n",
                f.commits_per_second, commits, clients);
    std::printf("plain SQLite insert+commit, same pragmas, same disk: %.0f /s\n", plain);
    std::printf("ratio annalet / plain SQLite: %.2f (target >= 0.70)\n",
                f.commits_per_second / plain);
    if (dir_arg) fs::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "annalet_bench: error: %s\n", e.what());
    return 1;
  }
  return 0;
}

// A real run-control store and a sink directory for the coordination tests,
// all driven from one single-threaded io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/annalet_process.h"
#include "coordination/run_coordinator.h"
#include "sink/jsonl_sink.h"

namespace drovar::testing {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto annalet = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "annalet";
    store_ = run(start_annalet(
        {.binary = annalet.string(), .control_root = (dir_.path() / "control").string()}));
  }

  void TearDown() override { run(store_.process->stop()); }

  // Runs `op` to its end; lease keepers started meanwhile keep running.
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    auto future = boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "operation did not end within 60 s";
        throw Error("timed out");
      }
      // An io_context that ran out of work stops, and stays stopped until
      // restarted: the next operation would otherwise never run.
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    return future.get();
  }

  // The Error text `op` fails with, or "(no error)".
  template <typename T>
  std::string failure_of(boost::asio::awaitable<T> op) {
    try {
      run(std::move(op));
    } catch (const Error& e) {
      return e.render();
    }
    return "(no error)";
  }

  std::filesystem::path sink_dir(const std::string& name = "sink") const {
    return dir_.path() / name;
  }

  std::shared_ptr<JsonlSink> open_sink(const std::string& name = "sink") {
    return JsonlSink::open(sink_dir(name), pool_);
  }

  // A coordinator over a freshly opened sink, as a restarted process has.
  std::shared_ptr<RunCoordinator> open_coordinator(CoordinatorSettings settings = {},
                                                   const std::string& name = "sink") {
    settings.sink_dir = sink_dir(name);
    settings.job_id = "job";
    if (settings.lease_ttl_ms == 30000) settings.lease_ttl_ms = 60000;
    return run(RunCoordinator::open(store_.client, open_sink(name), pool_, std::move(settings)));
  }

  // A terminal result stamped with a dispatch's identity.
  static TaskResult result_for(const std::string& task_id, const LeaseGrant& grant, bool ok,
                               const std::string& attempt = "") {
    TaskResult r = ok ? TaskResult::success(task_id, OrderedJson{{"v", 1}}, "w", 1.0)
                      : TaskResult::failure(task_id, "boom", std::nullopt, "w", 1.0,
                                            ErrorKind::kExecute, false);
    r.run_id = grant.run_id;
    r.lease_epoch = grant.epoch;
    r.attempt_id =
        attempt.empty() ? "attempt-" + task_id + "-" + std::to_string(grant.epoch) : attempt;
    return r;
  }

  // How many lines of `stream` in the sink carry `task_id`.
  std::size_t lines_of(const std::string& task_id, const char* stream = kReadyStream,
                       const std::string& name = "sink") const {
    std::size_t n = 0;
    for_each_line(sink_dir(name) / stream, [&](std::size_t, std::string_view line) {
      if (!line.empty() && Json::parse(line).value("task_id", "") == task_id) ++n;
    });
    return n;
  }

  DurableResultRecord journal_record(const std::string& task_id,
                                     const std::string& name = "sink") const {
    for (auto& r : read_journal(journal_dir_of(sink_dir(name)))) {
      if (r.task_id == task_id) return r;
    }
    throw Error("no journal record for " + task_id);
  }

  TempDir dir_ = TempDir::create("coordination-test-");
  BlockingPool pool_;
  boost::asio::io_context io_;
  AnnaletService store_;
};

}  // namespace drovar::testing

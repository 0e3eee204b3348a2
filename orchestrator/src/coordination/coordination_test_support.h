// A real run-control store and a sink directory for the coordination tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "base/fs.h"
#include "control/annalet_test_support.h"
#include "coordination/run_coordinator.h"
#include "sink/journal_segment.h"
#include "sink/jsonl_sink.h"

namespace drovar::testing {

class StoreFixture : public AnnaletFixture {
 protected:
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
    // A settled record is folded into a segment, keeping only what it needs.
    std::optional<DurableResultRecord> folded;
    for_each_folded(journal_dir_of(sink_dir(name)), [&](const FoldedRecord& f) {
      if (f.task_id != task_id) return;
      folded.emplace();
      folded->task_id = f.task_id;
      folded->run_id = f.run_id;
      folded->status = JournalStatus::kCommitted;
      folded->sink_persisted = true;
    });
    if (folded) return *folded;
    throw Error("no journal record for " + task_id);
  }

  BlockingPool pool_;
};

}  // namespace drovar::testing

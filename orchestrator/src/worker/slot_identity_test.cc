#include "worker/slot_identity.h"

#include <gtest/gtest.h>

#include <map>

namespace drovar {
namespace {

TEST(SlotIdentity, NamesAndFlatIndexesAreSlotMajor) {
  EXPECT_EQ(expected_slot_names(2, 2),
            (std::vector<std::string>{"drovar/worker/0/slot/0", "drovar/worker/1/slot/0",
                                      "drovar/worker/0/slot/1", "drovar/worker/1/slot/1"}));
  EXPECT_EQ(expected_slot_names(2, 1),
            (std::vector<std::string>{"drovar/worker/0", "drovar/worker/1"}));
  EXPECT_EQ(expected_slot_names(0, 0), std::vector<std::string>{"drovar/worker/0"});
  EXPECT_EQ(slot_worker_id(1, 1, 2), "w1s1");
  EXPECT_EQ(slot_worker_id(3, 0, 1), "w3");
  EXPECT_EQ(flat_slot_index(1, 1, 2), 3u);
  EXPECT_EQ(flat_slot_index(0, 0, 0), 0u);
  EXPECT_EQ(flat_slot_index(5, UINT64_MAX, 2), UINT64_MAX);
}

EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SlotIdentity, WorkerContextFromTheLauncherAndTheJob) {
  struct Case {
    std::map<std::string, std::string> env;
    JobFacts job;
    const char* expected;
  };
  const Case cases[] = {
      {{},
       {},
       R"({"device":"cpu","job_id":"local","labels":[],"local_rank":0,"output_dir":null,"rank":0,"worker_id":"w0"})"},
      {{{"RANK", "2"}, {"LOCAL_RANK", "3"}},
       {"j", "/s", " gpu, ,a100,"},
       R"({"device":"cuda:3","job_id":"j","labels":["gpu","a100"],"local_rank":3,"output_dir":"/s","rank":2,"worker_id":"w0"})"},
      {{{"RANK", "2"}, {"LOCAL_RANK", "x"}},
       {},
       R"({"device":"cuda:2","job_id":"local","labels":[],"local_rank":2,"output_dir":null,"rank":2,"worker_id":"w0"})"},
      // The job's facts are values: a stale variable in the environment is not one.
      {{{"TRESSEL_DROVAR_JOB_ID", "stale"}, {"TRESSEL_DROVAR_OUTPUT_DIR", "/stale"}},
       {"fresh", std::nullopt, std::nullopt},
       R"({"device":"cpu","job_id":"fresh","labels":[],"local_rank":0,"output_dir":null,"rank":0,"worker_id":"w0"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_compact(worker_context("w0", fake_env(c.env), c.job)), c.expected);
  }
}

}  // namespace
}  // namespace drovar

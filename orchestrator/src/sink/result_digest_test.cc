#include "sink/result_digest.h"

#include <gtest/gtest.h>

namespace drovar {
namespace {

// Built with the value's object keys in the order given, to show that the
// digest does not depend on it.
TaskResult sample(bool keys_reversed) {
  TaskResult r;
  r.task_id = "t/1";
  r.run_id = "drovar-j-t%2F1";
  r.attempt_id = "a1";
  r.lease_epoch = 3;
  r.ok = true;
  OrderedJson inner = OrderedJson::object();
  OrderedJson value = OrderedJson::object();
  if (keys_reversed) {
    inner["y"] = "\u00e9";
    inner["b"] = nullptr;
    value["z"] = 1;
    value["a"] = OrderedJson::array({inner});
  } else {
    inner["b"] = nullptr;
    inner["y"] = "\u00e9";
    value["a"] = OrderedJson::array({inner});
    value["z"] = 1;
  }
  r.value = value;
  r.metrics = {{"loss", 0.5}, {"acc", 2.0}};
  r.worker = "w0s0";
  r.started_at = 1700000000.25;
  r.finished_at = 1700000001.5;
  return r;
}

// The expected value was computed outside this program from the same result's
// JSON with sorted keys, so a change of key order, spacing, number rendering
// or hashing shows up here, not only as a mismatch with an older journal.
TEST(ResultDigest, MatchesTheGoldenValueWhateverTheKeyOrder) {
  const std::string golden =
      "sha256:4bc36c7524e760de5d6edd441baeded454fdcc3f26153e860a32c5a3829daea3";
  EXPECT_EQ(result_digest(sample(false)), golden);
  EXPECT_EQ(result_digest(sample(true)), golden);
}

TEST(ResultDigest, AnyChangeOfContentChangesIt) {
  const std::string base = result_digest(sample(false));
  auto cancelled = sample(false);
  cancelled.cancelled = true;
  auto nested = sample(false);
  (*nested.value)["a"][0]["b"] = 0;
  auto retried = sample(false);
  retried.infra_retries = 1;
  for (const auto& changed : {cancelled, nested, retried}) {
    EXPECT_NE(result_digest(changed), base);
  }
}

}  // namespace
}  // namespace drovar

#include "plan/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "base/error.h"

namespace drovar {
namespace {

struct ItemCase {
  const char* item;
  const char* id;
  const char* op;
  const char* args;
  const char* meta;
};

TEST(TaskFromPlanItem, ConvertsItems) {
  const ItemCase cases[] = {
      {R"({"id": 7, "x": 1})", "7", "execute", R"({"x":1})", "{}"},
      {R"({"id": 2.5})", "2.5", "execute", "{}", "{}"},
      {R"({"task_id": "a", "op": "execute", "args": {"k": 2}, "note": 5})", "a", "execute",
       R"({"k":2})", "{}"},
      {R"({"id": "a", "task_id": "b"})", "a", "execute", R"({"task_id":"b"})", "{}"},
      {R"({"id": " a "})", " a ", "execute", "{}", "{}"},
      {R"({"id": "a", "op": 5})", "a", "execute", "{}", "{}"},
      {R"({"id": "a", "type": "map"})", "a", "map", "{}", "{}"},
      {R"({"id": "a", "op": "x", "type": "y", "meta": {"m": 1}})", "a", "x", R"({"type":"y"})",
       R"({"m":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    TaskExpr t = task_from_plan_item(parse_ordered_json(c.item));
    EXPECT_EQ(t.id, c.id);
    EXPECT_EQ(t.op, c.op);
    EXPECT_EQ(to_compact(t.args), c.args);
    EXPECT_EQ(to_compact(t.meta), c.meta);
  }
}

TEST(TaskFromPlanItem, RejectsBadItemsWithTheFirstFailingRule) {
  const std::pair<const char*, const char*> cases[] = {
      {"[1, 2]", "task must be a JSON object"},
      {"{}",
       "task must define a stable non-empty 'id' (or 'task_id'); random ids are not generated "
       "because they break deduplication and --resume"},
      {R"({"id": "  "})", "task id must not be empty"},
      {R"({"id": true})", "task id must be a string or number"},
      {R"({"id": null})", "task id must be a string or number"},
      {R"({"id": "a", "meta": [], "args": 3})", "task.meta must be an object"},
      {R"({"id": "a", "args": []})", "task.args must be an object"},
  };
  for (const auto& [item, message] : cases) {
    SCOPED_TRACE(item);
    try {
      task_from_plan_item(parse_ordered_json(item));
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.render(), message);
    }
  }
}

// A task passed on as text keeps everything but its arguments, which are
// not read at all; any other form is left to the full reading.
TEST(TaskWithoutArgs, ReadsTheEncodedFormAndNothingElse) {
  TaskExpr full{"7", "execute", {{"blob", "x"}}, {{"m", 1}}};
  auto task = task_without_args(to_compact(full.to_json()));
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(*task, (TaskExpr{"7", "execute", OrderedJson::object(), {{"m", 1}}}));
  // The arguments are skipped unread, even when no reader would take them.
  EXPECT_TRUE(task_without_args(R"({"id":"a","op":"execute","args":{"x":[1,]},"meta":{}})"));
  for (const char* other : {R"({"id":"a","n":1})", R"({"task_id":"a","args":{}})",
                            R"({"id":"a","args":[1]})", R"({"id":"a"})"}) {
    EXPECT_FALSE(task_without_args(other)) << other;
  }
  EXPECT_THROW(task_without_args(R"({"id":"","args":{}})"), Error);
  EXPECT_THROW(task_without_args(R"({"id":"a","args":{})"), Error);
}

TEST(TaskExpr, JsonHasFourKeysInOrder) {
  TaskExpr t{"a", "execute", {{"k", 1}}, OrderedJson::object()};
  EXPECT_EQ(to_compact(t.to_json()), R"({"id":"a","op":"execute","args":{"k":1},"meta":{}})");
}

TEST(TaskResult, SuccessOmitsAbsentKeys) {
  auto r = TaskResult::success("a", OrderedJson(3), "w0", 10.5);
  r.finished_at = 11.0;
  EXPECT_EQ(to_compact(r.to_json()),
            R"({"task_id":"a","ok":true,"cancelled":false,"value":3,"worker":"w0",)"
            R"("started_at":10.5,"finished_at":11.0})");
  auto none = TaskResult::success("n", OrderedJson(nullptr), std::nullopt, std::nullopt);
  EXPECT_TRUE(none.to_json().contains("value"));
  EXPECT_TRUE(none.to_json()["value"].is_null());
}

TEST(TaskResult, SuccessLiftsMetricsOnlyWhenAllNumbers) {
  auto r = TaskResult::success(
      "a", parse_ordered_json(R"({"metrics": {"acc": 1, "f1": 0.5}, "artifacts": {"p": "x"}})"),
      std::nullopt, std::nullopt);
  EXPECT_EQ(r.metrics, (std::map<std::string, double>{{"acc", 1.0}, {"f1", 0.5}}));
  EXPECT_EQ(r.artifacts.at("p"), "x");
  EXPECT_TRUE(r.value->contains("metrics"));
  auto mixed = TaskResult::success("a", parse_ordered_json(R"({"metrics": {"acc": 1, "n": "x"}})"),
                                   std::nullopt, std::nullopt);
  EXPECT_TRUE(mixed.metrics.empty());
}

TEST(TaskResult, FullRecordRoundTripsInKeyOrder) {
  auto r = TaskResult::failure("t", "boom", "Traceback...", "w1s0", 1.0, ErrorKind::kInfra, true);
  r.metrics["m"] = 2.0;
  r.infra_retries = 2;
  r.finished_at = 2.0;
  stamp(r, "drovar-job-t", 3);
  const char* expected =
      R"({"task_id":"t","run_id":"drovar-job-t","attempt_id":"drovar-control-t-3",)"
      R"("lease_epoch":3,"ok":false,"cancelled":false,"metrics":{"m":2.0},"error":"boom",)"
      R"("traceback":"Traceback...","error_kind":"infra","retryable":true,"worker":"w1s0",)"
      R"("started_at":1.0,"finished_at":2.0,"infra_retries":2})";
  EXPECT_EQ(to_compact(r.to_json()), expected);
  EXPECT_EQ(to_compact(TaskResult::from_json_text(expected).to_json()), expected);
}

TEST(TaskResult, StampKeepsAnExistingAttempt) {
  auto r = TaskResult::cancelled_result("a7");
  r.attempt_id = "att-1";
  stamp(r, "run", 3);
  EXPECT_EQ(r.attempt_id, "att-1");
  EXPECT_EQ(r.run_id, "run");
}

TEST(TaskResult, CancelledReadsBackAsCancelled) {
  auto r = TaskResult::from_json_text(to_compact(TaskResult::cancelled_result("c").to_json()));
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.error, "cancelled");
  EXPECT_EQ(r.error_kind, ErrorKind::kCancelled);
  EXPECT_FALSE(r.succeeded());
  EXPECT_FALSE(r.worker);
}

TEST(TaskResult, ReadingDefaultsAndErrors) {
  auto r = TaskResult::from_json_text(R"({"task_id":"a","extra":1})");
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.cancelled);
  EXPECT_FALSE(r.value);
  EXPECT_FALSE(r.error_kind);
  EXPECT_EQ(r.lease_epoch, 0u);
  for (const char* bad :
       {R"({"ok":true})", R"({"task_id":"a","ok":true,"ok":false})", "not json",
        R"({"task_id":"a","error_kind":"Infra"})", R"({"task_id":"a","ok":"yes"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TaskResult::from_json_text(bad), Error);
  }
}

// Results of every shape: each optional field present and absent, text
// outside ASCII and control characters, integers and floats at their limits,
// a large value, failures and a cancellation.
std::vector<TaskResult> results_of_every_shape() {
  std::vector<TaskResult> all;
  TaskResult bare;
  bare.task_id = "bare";
  all.push_back(bare);

  TaskResult full = TaskResult::success(
      "full",
      parse_ordered_json(R"({"z":1,"a":[1,2.5,-0.0,null,true],"metrics":{"loss":1,"acc":0.875},)"
                         R"("artifacts":{"b":{"k":"v"},"a":[1]}})"),
      "w0s1", 1765619234.123456789);
  full.run_id = "drovar-job-full";
  full.attempt_id = "att-7";
  full.lease_epoch = 18446744073709551615u;
  full.error = "partial";
  full.traceback = "Traceback (most recent call last):\n  line 1\n";
  full.error_kind = ErrorKind::kExecute;
  full.retryable = true;
  full.finished_at = 1765619235.5;
  full.infra_retries = 4294967295u;
  all.push_back(full);

  all.push_back(TaskResult::success(
      "unicodé ✓", OrderedJson("h\u00e9llo \u2713 \U0001D11E \x01\t\n\"\\/ \x7f"), "w1",
      std::nullopt));
  all.push_back(TaskResult::success(
      "limits",
      parse_ordered_json(R"([18446744073709551615,-9223372036854775808,1e308,5e-324,)"
                         R"(123456789012345678901234567890,0.1,1.0,-0.0])"),
      std::nullopt, 0.0));
  all.push_back(TaskResult::success("large", OrderedJson(std::string(1 << 20, 'x')), "w0", 1.0));
  all.push_back(TaskResult::success("null", OrderedJson(nullptr), "w0", std::nullopt));
  all.push_back(TaskResult::failure("failed", "boom \u00e9", "Traceback\n\u2713", "infra", 2.25,
                                    ErrorKind::kInfra, true));
  TaskResult cancelled = TaskResult::cancelled_result("cancelled");
  stamp(cancelled, "drovar-job-cancelled", 3);
  all.push_back(cancelled);
  return all;
}

// A slot's result travels to the stream and the sink as the text the slot
// encoded; the bytes written must be the ones the decoded result would have
// been encoded to, key order and omissions included.
TEST(TaskResult, ReceivedTextIsWrittenAsTheDecodedResultWouldBe) {
  for (const TaskResult& original : results_of_every_shape()) {
    SCOPED_TRACE(original.task_id);
    std::string sent = to_compact(original.to_json());
    TaskResult received = TaskResult::from_json_text(sent);
    std::string encoded_again = to_compact(received.to_json());
    received.received_text = std::make_shared<const std::string>(sent);
    EXPECT_EQ(compact_text(received), encoded_again);
    received.received_text.reset();
    EXPECT_EQ(compact_text(received), encoded_again);
  }
}

// A result taken in with its value left as text reads as the decoded one:
// every other member decoded, the value's exact text kept, the same line and
// tree whenever it is encoded, and the text kept to be written as it came.
TEST(TaskResult, ValueKeptAsTextReadsAsTheDecodedResult) {
  for (const TaskResult& original : results_of_every_shape()) {
    SCOPED_TRACE(original.task_id);
    std::string sent = to_compact(original.to_json());
    TaskResult decoded = TaskResult::from_json_text(sent);
    TaskResult kept = TaskResult::from_received_text(sent, ValueReading::kKeptAsText);
    EXPECT_FALSE(kept.value);
    EXPECT_EQ(kept.value_text.has_value(), decoded.value.has_value());
    if (kept.value_text) EXPECT_EQ(kept.value_text->text(), to_compact(*decoded.value));
    EXPECT_EQ(kept.decoded_value(), decoded.value);
    EXPECT_EQ(to_compact(kept.to_json()), to_compact(decoded.to_json()));
    EXPECT_EQ(compact_text(kept), sent);
    kept.received_text.reset();
    EXPECT_EQ(compact_text(kept), to_compact(decoded.to_json()));

    TaskResult whole = TaskResult::from_received_text(sent, ValueReading::kDecoded);
    EXPECT_EQ(whole.value, decoded.value);
    EXPECT_FALSE(whole.value_text);
    EXPECT_EQ(compact_text(whole), sent);
  }
}

// However the value is read, a line is accepted or refused exactly as the
// whole decode does it, with the same message: faults inside the value, a
// key given twice, wrong types after the value, odd spacing. A line the
// quick reading does not take (a byte-order mark) is decoded whole.
TEST(TaskResult, ValueKeptAsTextAcceptsAndRefusesAsTheWholeDecode) {
  enum Outcome { kKept, kDecodedWhole, kRefused };
  std::string deep =
      R"({"task_id":"a","value":)" + std::string(999, '[') + std::string(999, ']') + "}";
  std::string too_deep =
      R"({"task_id":"a","value":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  const std::pair<std::string, Outcome> cases[] = {
      {R"({"task_id":"a","value":{"x":[1,2,{"y":null}]},"ok":true})", kKept},
      {R"({"value":"v","task_id":"a"})", kKept},
      {" {\n  \"task_id\" : \"a\" ,\t\"value\" : [ 1 , 2 ] \r\n} ", kKept},
      {R"({"task_id":"a","value":{"k":1,"k":2}})", kKept},
      {R"({"task_id":"a","value":123456789012345678901234567890})", kKept},
      {R"({"task_id":"a","value":"\u00e9\ud83d\ude00"})", kKept},
      {R"({"task_id":"a","value":null,"extra":{"z":[true]}})", kKept},
      {deep, kKept},
      {"\xEF\xBB\xBF{\"task_id\":\"a\",\"value\":1}", kDecodedWhole},
      {too_deep, kRefused},
      {R"({"task_id":"a","value":1,"value":2})", kRefused},
      {R"({"task_id":"a","value":1,"task_id":"b"})", kRefused},
      {R"({"task_id":"a","value":[1,2,}]})", kRefused},
      {R"({"task_id":"a","value":tru})", kRefused},
      {R"({"task_id":"a","value":1e400})", kRefused},
      {R"({"task_id":"a","value":"\ud800"})", kRefused},
      {"{\"task_id\":\"a\",\"value\":\"\xC3\x28\"}", kRefused},
      {"{\"task_id\":\"a\",\"value\":\"\xED\xA0\x80\"}", kRefused},
      {"{\"task_id\":\"a\",\"value\":\"tab\there\"}", kRefused},
      {R"({"task_id":"a","value":[1],"ok":"yes"})", kRefused},
      {R"({"task_id":"a","value":[1],"metrics":{"m":"x"}})", kRefused},
      {R"({"value":[1]})", kRefused},
      {R"({"task_id":"a","value":[1]} x)", kRefused},
      {R"({"task_id":"a","value":[1])", kRefused},
      {R"({"task_id":"a","value")", kRefused},
      {R"(["task_id"])", kRefused},
  };
  for (const auto& [text, outcome] : cases) {
    SCOPED_TRACE(text.size() > 200 ? text.substr(0, 200) : text);
    std::string whole_error;
    std::optional<TaskResult> whole;
    try {
      whole = TaskResult::from_json_text(text);
    } catch (const Error& e) {
      whole_error = e.render();
    }
    try {
      TaskResult r = TaskResult::from_received_text(text, ValueReading::kKeptAsText);
      ASSERT_NE(outcome, kRefused) << "accepted";
      ASSERT_TRUE(whole) << whole_error;
      EXPECT_EQ(r.value_text.has_value(), outcome == kKept);
      EXPECT_EQ(to_compact(r.to_json()), to_compact(whole->to_json()));
      EXPECT_EQ(*r.received_text, text);
    } catch (const Error& e) {
      EXPECT_EQ(outcome, kRefused) << e.render();
      EXPECT_EQ(e.render(), whole_error);
    }
  }
}

}  // namespace
}  // namespace drovar

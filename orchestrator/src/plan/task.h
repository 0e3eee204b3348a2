// The two records every part of a run shares: the task a plan yields and the
// result every finished task produces, whoever produced it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "plan/result_json_text.h"

namespace drovar {

// One unit of work. Its JSON form has exactly these four keys in this order.
struct TaskExpr {
  std::string id;                            // stable; the key of dedup, resume and Run identity
  std::string op = "execute";                // only "execute" is executed
  OrderedJson args = OrderedJson::object();  // handed to the plan's execute(item)
  OrderedJson meta = OrderedJson::object();  // free metadata carried along

  OrderedJson to_json() const;
  // The same, moving the arguments out instead of copying them: a task's
  // arguments can be large, and each copy counts against the driver's memory.
  OrderedJson into_json() &&;
  bool operator==(const TaskExpr&) const = default;
};

// The largest task the system carries, as the plan's line of it: every hop
// (plan stream, slot, relay) takes a task this large.
inline constexpr std::size_t kMaxTaskBytes = std::size_t{1} << 30;

// Converts one plan item into a TaskExpr. Throws Error with the item's fault
// ("task must be a JSON object", "task id must not be empty", ...); the
// first failing rule decides.
TaskExpr task_from_plan_item(OrderedJson item);

// The task whose JSON text is `text`, in the form a task is encoded in ("id",
// "op", "args", "meta", with "args" an object), with its arguments left out
// (an empty object) and not decoded: for a hop that passes the text on as it
// is. Nothing for any other form, which only task_from_plan_item reads right.
// Throws Error when `text` is not a JSON object or a field is invalid.
std::optional<TaskExpr> task_without_args(std::string_view text);

enum class ErrorKind {
  kExecute,    // the user's code failed
  kInfra,      // the machinery between driver and Run failed; retryable
  kCancelled,  // the job was cancelled before the task finished
};

// How a result taken in as text holds its value.
enum class ValueReading {
  kDecoded,     // in `value`, as a tree: for readers of the tree
  kKeptAsText,  // in `value_text`, as it came: for readers that pass it on
};

const char* error_kind_name(ErrorKind kind);
std::optional<ErrorKind> parse_error_kind(std::string_view name);

struct TaskResult {
  std::string task_id;
  std::optional<std::string> run_id;
  std::optional<std::string> attempt_id;
  std::uint64_t lease_epoch = 0;  // 0 means absent
  bool ok = false;
  bool cancelled = false;
  std::optional<OrderedJson> value;  // may hold a JSON null: "returned None"
  // The value as the text it came as, when it was taken in without decoding
  // it (ValueReading::kKeptAsText); `value` is then absent. to_json decodes
  // it, so every encoding of the result still holds the value.
  std::optional<JsonText> value_text;
  std::map<std::string, double> metrics;
  std::map<std::string, OrderedJson> artifacts;
  std::optional<std::string> error;
  std::optional<std::string> traceback;
  std::optional<ErrorKind> error_kind;
  bool retryable = false;
  std::optional<std::string> worker;
  std::optional<double> started_at;   // seconds since the Unix epoch
  std::optional<double> finished_at;  // seconds since the Unix epoch
  std::uint32_t infra_retries = 0;

  // The compact JSON text of exactly this result, as a slot sent it, when
  // the driver took it on unchanged; null otherwise. The result stream and
  // the sink write these bytes as they came instead of encoding the result
  // again (compact_text). Set only by whoever decoded it (see
  // from_received_text); whoever changes the result must drop it. Dropping
  // it never loses the value: value_text keeps its own share of the text.
  std::shared_ptr<const std::string> received_text;

  // The value as a tree, whichever way it is held (decoding value_text now);
  // nothing when the result has no value.
  std::optional<OrderedJson> decoded_value() const;

  // A result succeeded when it is ok and not cancelled; anything else failed.
  bool succeeded() const { return ok && !cancelled; }

  // The 17 keys in their fixed order, leaving out absent, empty, false and zero
  // optional keys.
  OrderedJson to_json() const;

  // Reads a result: only "task_id" is required, unknown keys are ignored, a
  // top-level key given twice or a value of the wrong type is an Error.
  static TaskResult from_json_text(std::string_view text);
  static TaskResult from_json(const OrderedJson& value);
  // The same for a result a slot sent, keeping `text` as received_text (the
  // caller drops it when it changes the result). With kKeptAsText the value
  // is checked as from_json_text checks it (valid JSON and UTF-8) but not
  // decoded; every other member is. Errors are those of from_json_text.
  static TaskResult from_received_text(std::string text, ValueReading reading);

  // A finished task that returned `value`. Metrics and artifacts are lifted
  // from the value's "metrics" (all members numbers) and "artifacts" members.
  static TaskResult success(std::string task_id, OrderedJson value,
                            std::optional<std::string> worker, std::optional<double> started_at);
  static TaskResult failure(std::string task_id, std::string error,
                            std::optional<std::string> traceback, std::optional<std::string> worker,
                            std::optional<double> started_at, ErrorKind kind, bool retryable);
  static TaskResult cancelled_result(std::string task_id);
};

// The result as one compact JSON line (without the line feed): the text it
// was received as when kept, else to_json() encoded now. Throws Error for
// text that is not valid UTF-8, as to_compact does.
std::string compact_text(const TaskResult& result);

// Gives a result the Run identity of a dispatch: run id and lease epoch, and,
// when it has no attempt id, "drovar-control-{task_id}-{lease_epoch}".
void stamp(TaskResult& result, const std::string& run_id, std::uint64_t lease_epoch);

}  // namespace drovar

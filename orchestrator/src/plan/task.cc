#include "plan/task.h"

#include <algorithm>
#include <cctype>

#include "base/clock.h"
#include "base/error.h"

namespace drovar {
namespace {

bool is_blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Removes `key` from `object` and returns its value, if it was there.
std::optional<OrderedJson> take(OrderedJson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  OrderedJson value = std::move(*it);
  object.erase(it);
  return value;
}

std::string task_id_from(const OrderedJson& id) {
  if (id.is_string()) {
    const auto& s = id.get_ref<const std::string&>();
    if (is_blank(s)) throw Error("task id must not be empty");
    return s;
  }
  // Numbers keep the text the plan gave them, so two ids differ exactly when
  // their digits do, however large.
  if (is_big_integer(id)) return big_integer_text(id);
  if (id.is_number()) return id.dump();
  throw Error("task id must be a string or number");
}

}  // namespace

OrderedJson TaskExpr::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["id"] = id;
  j["op"] = op;
  j["args"] = args;
  j["meta"] = meta;
  return j;
}

OrderedJson TaskExpr::into_json() && {
  OrderedJson j = OrderedJson::object();
  j["id"] = std::move(id);
  j["op"] = std::move(op);
  j["args"] = std::move(args);
  j["meta"] = std::move(meta);
  return j;
}

TaskExpr task_from_plan_item(OrderedJson item) {
  if (!item.is_object()) throw Error("task must be a JSON object");
  TaskExpr task;

  auto id = take(item, "id");
  if (!id) id = take(item, "task_id");
  if (!id) {
    throw Error(
        "task must define a stable non-empty 'id' (or 'task_id'); random ids are not generated "
        "because they break deduplication and --resume");
  }
  task.id = task_id_from(*id);

  auto op = take(item, "op");
  if (!op) op = take(item, "type");
  if (op && op->is_string()) task.op = op->get<std::string>();

  if (auto meta = take(item, "meta")) {
    if (!meta->is_object()) throw Error("task.meta must be an object");
    task.meta = std::move(*meta);
  }

  if (auto args = take(item, "args")) {
    if (!args->is_object()) throw Error("task.args must be an object");
    task.args = std::move(*args);
  } else {
    task.args = std::move(item);
  }
  return task;
}

std::optional<TaskExpr> task_without_args(std::string_view text) {
  OrderedJson header = OrderedJson::object();
  bool args = false;
  for (const auto& [key, value] : json_member_texts(text)) {
    if (key == "args") {
      if (!value.starts_with('{')) return std::nullopt;
      args = true;
      header["args"] = OrderedJson::object();
    } else if (key == "id" || key == "op" || key == "meta") {
      header[key] = parse_ordered_json(value);
    } else {
      return std::nullopt;
    }
  }
  if (!args) return std::nullopt;
  return task_from_plan_item(std::move(header));
}

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kExecute: return "execute";
    case ErrorKind::kInfra: return "infra";
    case ErrorKind::kCancelled: return "cancelled";
  }
  return "execute";
}

std::optional<ErrorKind> parse_error_kind(std::string_view name) {
  if (name == "execute") return ErrorKind::kExecute;
  if (name == "infra") return ErrorKind::kInfra;
  if (name == "cancelled") return ErrorKind::kCancelled;
  return std::nullopt;
}

OrderedJson TaskResult::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["task_id"] = task_id;
  if (run_id) j["run_id"] = *run_id;
  if (attempt_id) j["attempt_id"] = *attempt_id;
  if (lease_epoch != 0) j["lease_epoch"] = lease_epoch;
  j["ok"] = ok;
  j["cancelled"] = cancelled;
  if (auto v = decoded_value()) j["value"] = std::move(*v);
  if (!metrics.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, v] : metrics) m[k] = v;
    j["metrics"] = std::move(m);
  }
  if (!artifacts.empty()) {
    OrderedJson a = OrderedJson::object();
    for (const auto& [k, v] : artifacts) a[k] = v;
    j["artifacts"] = std::move(a);
  }
  if (error) j["error"] = *error;
  if (traceback) j["traceback"] = *traceback;
  if (error_kind) j["error_kind"] = error_kind_name(*error_kind);
  if (retryable) j["retryable"] = true;
  if (worker) j["worker"] = *worker;
  if (started_at) j["started_at"] = *started_at;
  if (finished_at) j["finished_at"] = *finished_at;
  if (infra_retries != 0) j["infra_retries"] = infra_retries;
  return j;
}

namespace {

[[noreturn]] void wrong_type(const char* key, const char* expected) {
  throw Error(std::string("invalid type for `") + key + "`: expected " + expected);
}

// A JSON null reads as absent for every optional key except `value`, where a
// null is the task's own return value.
std::optional<std::string> opt_string(const OrderedJson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) wrong_type(key, "a string");
  return it->get<std::string>();
}

bool read_bool(const OrderedJson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) wrong_type(key, "a boolean");
  return it->get<bool>();
}

std::optional<double> opt_float(const OrderedJson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) wrong_type(key, "a number");
  return it->get<double>();
}

std::uint64_t read_unsigned(const OrderedJson& j, const char* key, std::uint64_t max) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > max) {
    wrong_type(key, "an unsigned integer");
  }
  return it->get<std::uint64_t>();
}

}  // namespace

TaskResult TaskResult::from_json_text(std::string_view text) {
  return from_json(parse_record(text));
}

namespace {

// A result line as its "value" member, checked but not decoded, and the
// text of every other member as an object; nothing when the line is not
// read this way (see checked_members) or holds "value" twice, and the
// caller decodes it whole, which also gives a faulty line its message.
struct ValueLeftOut {
  std::string rest;
  std::string_view value;
};

std::optional<ValueLeftOut> leave_value_out(std::string_view text) {
  auto members = checked_members(text);
  if (!members) return std::nullopt;
  std::optional<ValueLeftOut> out;
  std::string rest = "{";
  for (const MemberText& member : *members) {
    if (member.key == "value") {
      if (out) return std::nullopt;
      out = ValueLeftOut{{}, member.value};
      continue;
    }
    if (rest.size() > 1) rest += ',';
    rest += member.whole;
  }
  if (!out) return std::nullopt;
  out->rest = std::move(rest) + "}";
  return out;
}

}  // namespace

TaskResult TaskResult::from_received_text(std::string text, ValueReading reading) {
  auto kept = std::make_shared<const std::string>(std::move(text));
  std::optional<ValueLeftOut> split;
  if (reading == ValueReading::kKeptAsText) split = leave_value_out(*kept);
  TaskResult r = from_json_text(split ? std::string_view(split->rest) : std::string_view(*kept));
  if (split) r.value_text = JsonText(kept, split->value);
  r.received_text = std::move(kept);
  return r;
}

TaskResult TaskResult::from_json(const OrderedJson& j) {
  if (!j.is_object()) throw Error("a task result must be a JSON object");
  TaskResult r;
  auto id = j.find("task_id");
  if (id == j.end()) throw Error("missing field `task_id`");
  if (!id->is_string()) wrong_type("task_id", "a string");
  r.task_id = id->get<std::string>();
  r.run_id = opt_string(j, "run_id");
  r.attempt_id = opt_string(j, "attempt_id");
  r.lease_epoch = read_unsigned(j, "lease_epoch", UINT64_MAX);
  r.ok = read_bool(j, "ok");
  r.cancelled = read_bool(j, "cancelled");
  if (auto v = j.find("value"); v != j.end()) r.value = *v;
  if (auto m = j.find("metrics"); m != j.end() && !m->is_null()) {
    if (!m->is_object()) wrong_type("metrics", "a map of numbers");
    for (const auto& [k, v] : m->items()) {
      if (!v.is_number()) wrong_type("metrics", "a map of numbers");
      r.metrics[k] = v.get<double>();
    }
  }
  if (auto a = j.find("artifacts"); a != j.end() && !a->is_null()) {
    if (!a->is_object()) wrong_type("artifacts", "a map");
    for (const auto& [k, v] : a->items()) r.artifacts[k] = v;
  }
  r.error = opt_string(j, "error");
  r.traceback = opt_string(j, "traceback");
  if (auto kind = opt_string(j, "error_kind")) {
    r.error_kind = parse_error_kind(*kind);
    if (!r.error_kind) {
      throw Error("unknown variant `" + *kind +
                  "`, expected one of `execute`, `infra`, `cancelled`");
    }
  }
  r.retryable = read_bool(j, "retryable");
  r.worker = opt_string(j, "worker");
  r.started_at = opt_float(j, "started_at");
  r.finished_at = opt_float(j, "finished_at");
  r.infra_retries = static_cast<std::uint32_t>(read_unsigned(j, "infra_retries", UINT32_MAX));
  return r;
}

TaskResult TaskResult::success(std::string task_id, OrderedJson value,
                               std::optional<std::string> worker,
                               std::optional<double> started_at) {
  TaskResult r;
  r.task_id = std::move(task_id);
  r.ok = true;
  if (value.is_object()) {
    if (auto m = value.find("metrics"); m != value.end() && m->is_object()) {
      bool all_numbers =
          std::all_of(m->begin(), m->end(), [](const auto& v) { return v.is_number(); });
      if (all_numbers) {
        for (const auto& [k, v] : m->items()) r.metrics[k] = v.template get<double>();
      }
    }
    if (auto a = value.find("artifacts"); a != value.end() && a->is_object()) {
      for (const auto& [k, v] : a->items()) r.artifacts[k] = v;
    }
  }
  r.value = std::move(value);
  r.worker = std::move(worker);
  r.started_at = started_at;
  r.finished_at = unix_seconds_now();
  return r;
}

TaskResult TaskResult::failure(std::string task_id, std::string error,
                               std::optional<std::string> traceback,
                               std::optional<std::string> worker, std::optional<double> started_at,
                               ErrorKind kind, bool retryable) {
  TaskResult r;
  r.task_id = std::move(task_id);
  r.error = std::move(error);
  r.traceback = std::move(traceback);
  r.error_kind = kind;
  r.retryable = retryable;
  r.worker = std::move(worker);
  r.started_at = started_at;
  r.finished_at = unix_seconds_now();
  return r;
}

TaskResult TaskResult::cancelled_result(std::string task_id) {
  TaskResult r;
  r.task_id = std::move(task_id);
  r.cancelled = true;
  r.error = "cancelled";
  r.error_kind = ErrorKind::kCancelled;
  double now = unix_seconds_now();
  r.started_at = now;
  r.finished_at = now;
  return r;
}

std::optional<OrderedJson> TaskResult::decoded_value() const {
  if (value) return value;
  if (value_text) return value_text->decode();
  return std::nullopt;
}

std::string compact_text(const TaskResult& result) {
  if (result.received_text) return *result.received_text;
  return to_compact(result.to_json());
}

void stamp(TaskResult& result, const std::string& run_id, std::uint64_t lease_epoch) {
  result.run_id = run_id;
  result.lease_epoch = lease_epoch;
  if (!result.attempt_id) {
    result.attempt_id = "drovar-control-" + result.task_id + "-" + std::to_string(lease_epoch);
  }
}

}  // namespace drovar

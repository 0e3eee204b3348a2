#include "annalet/src/stored_run.h"

#include "base/error.h"
#include "base/json.h"

namespace drovar::annalet {
namespace {

constexpr const char* kLeaseFields[] = {
    "task_id", "epoch", "owner", "issued_at_unix_ms", "expires_at_unix_ms", "attempt_id"};
constexpr const char* kCommitFields[] = {"state", "result_digest", "committed_at_unix_ms"};
// A commit's fields that usually repeat its lease's, and the lease's names.
constexpr std::pair<const char*, const char*> kSharedWithLease[] = {
    {"task_id", "task_id"}, {"attempt_id", "attempt_id"}, {"lease_epoch", "epoch"}};

const OrderedJson& field(const OrderedJson& j, const char* key) {
  static const OrderedJson kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// The array element at `i`, or Error.
const OrderedJson& element(const OrderedJson& array, std::size_t i, const char* what) {
  if (!array.is_array() || array.size() <= i) {
    throw Error(std::string("stored ") + what + " is not an array of its fields");
  }
  return array[i];
}

// The object of `run_id` and `names` with the values of `array` in turn, or
// null for a null array.
template <std::size_t N>
OrderedJson named_fields(const OrderedJson& array, const char* const (&names)[N],
                         const std::string& run_id, const char* what) {
  if (array.is_null()) return nullptr;
  OrderedJson out = OrderedJson::object();
  out["run_id"] = run_id;
  for (std::size_t i = 0; i < N; ++i) out[names[i]] = element(array, i, what);
  return out;
}

}  // namespace

std::string stored_run_text(const RunControlRecord& run) {
  OrderedJson whole = to_json(run);
  const OrderedJson& lease = whole["lease"];
  const OrderedJson& commit = whole["commit"];
  OrderedJson stored = OrderedJson::array({run.revision, nullptr, nullptr});
  if (lease.is_object()) {
    OrderedJson l = OrderedJson::array();
    for (const char* key : kLeaseFields) l.push_back(field(lease, key));
    stored[1] = std::move(l);
  }
  if (commit.is_object()) {
    OrderedJson c = OrderedJson::array();
    for (const char* key : kCommitFields) c.push_back(field(commit, key));
    OrderedJson differences = OrderedJson::object();
    for (auto [key, lease_key] : kSharedWithLease) {
      if (!lease.is_object() || field(commit, key) != field(lease, lease_key)) {
        differences[key] = field(commit, key);
      }
    }
    if (!field(commit, "event_high_watermark").is_null()) {
      differences["event_high_watermark"] = field(commit, "event_high_watermark");
    }
    if (!differences.empty()) c.push_back(std::move(differences));
    stored[2] = std::move(c);
  }
  return to_compact(stored);
}

RunControlRecord run_from_stored(const std::string& run_id, std::string_view text) {
  OrderedJson stored = parse_ordered_json(text);
  if (!stored.is_array()) return run_control_from_json(stored);  // a whole protocol record
  OrderedJson whole = OrderedJson::object();
  whole["revision"] = element(stored, 0, "Run");
  whole["run_id"] = run_id;
  const OrderedJson& l = element(stored, 1, "Run");
  const OrderedJson& c = element(stored, 2, "Run");
  OrderedJson lease = named_fields(l, kLeaseFields, run_id, "lease");
  OrderedJson commit = named_fields(c, kCommitFields, run_id, "commit");
  if (!c.is_null()) {
    const OrderedJson differences =
        c.size() > std::size(kCommitFields) ? c[std::size(kCommitFields)] : OrderedJson::object();
    for (auto [key, lease_key] : kSharedWithLease) {
      commit[key] = differences.contains(key) ? differences[key] : field(lease, lease_key);
    }
    commit["event_high_watermark"] = field(differences, "event_high_watermark");
  }
  whole["lease"] = std::move(lease);
  whole["commit"] = std::move(commit);
  return run_control_from_json(whole);
}

}  // namespace drovar::annalet

#include "runtime/slot_resolution.h"

#include "base/backoff.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "mesh/tasks.h"

namespace drovar {
namespace {

constexpr log::Target kLog("tressel_drovar::runtime");
constexpr std::chrono::milliseconds kFirstRetryPause{10};
constexpr std::chrono::milliseconds kRetryPause{300};

std::string name_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += drovar::quoted(names[i]);
  }
  return text + "]";
}

}  // namespace

boost::asio::awaitable<std::vector<SlotHandle>> resolve_expected_slots(
    std::shared_ptr<mesh::Node> node, std::vector<std::string> names,
    std::chrono::milliseconds deadline, JobToken job) {
  auto give_up_at = std::chrono::steady_clock::now() + deadline;
  for (unsigned attempt = 1;; ++attempt) {
    std::vector<SlotHandle> slots;
    std::vector<std::string> missing;
    for (std::uint64_t flat = 0; flat < names.size(); ++flat) {
      if (auto ref = node->resolve(names[flat])) {
        slots.push_back({*ref, flat});
      } else {
        missing.push_back(names[flat]);
      }
    }
    if (missing.empty()) {
      kLog.debug("all worker slots resolved", {{"n", slots.size()}});
      co_return slots;
    }
    if (std::chrono::steady_clock::now() >= give_up_at) {
      throw Error("timed out waiting for workers: missing " + name_list(missing));
    }
    kLog.debug("waiting for worker gossip/resolve", {{"missing", name_list(missing)}});
    if (co_await mesh::pause_unless_stopped(retry_pause(attempt, kFirstRetryPause, kRetryPause),
                                            job)) {
      throw Error("interrupted while waiting for workers: missing " + name_list(missing));
    }
  }
}

}  // namespace drovar

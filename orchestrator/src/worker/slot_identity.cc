#include "worker/slot_identity.h"

#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace drovar {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string>& text) {
  return text ? parse_decimal_u64(*text) : std::nullopt;
}

}  // namespace

std::uint64_t flat_slot_index(std::uint64_t worker, std::uint64_t slot, std::uint64_t workers) {
  std::uint64_t w = std::max<std::uint64_t>(workers, 1);
  if (slot != 0 && w > kMax / slot) return kMax;
  std::uint64_t product = slot * w;
  return product > kMax - worker ? kMax : product + worker;
}

std::string slot_actor_name(std::uint64_t worker, std::uint64_t slot, std::uint64_t per_worker) {
  std::string name = "drovar/worker/" + std::to_string(worker);
  if (per_worker >= 2) name += "/slot/" + std::to_string(slot);
  return name;
}

std::string slot_worker_id(std::uint64_t worker, std::uint64_t slot, std::uint64_t per_worker) {
  std::string id = "w" + std::to_string(worker);
  if (per_worker >= 2) id += "s" + std::to_string(slot);
  return id;
}

std::vector<std::string> expected_slot_names(std::uint64_t workers, std::uint64_t per_worker) {
  std::vector<std::string> names;
  for (std::uint64_t s = 0; s < std::max<std::uint64_t>(per_worker, 1); ++s) {
    for (std::uint64_t w = 0; w < std::max<std::uint64_t>(workers, 1); ++w) {
      names.push_back(slot_actor_name(w, s, per_worker));
    }
  }
  return names;
}

OrderedJson worker_context(const std::string& worker_id, const EnvLookup& env,
                           const JobFacts& job) {
  std::uint64_t rank = parse_unsigned(env("RANK")).value_or(0);
  auto local_rank_text = env("LOCAL_RANK");
  std::uint64_t local_rank = parse_unsigned(local_rank_text).value_or(rank);
  OrderedJson labels = OrderedJson::array();
  if (const auto& text = job.worker_labels) {
    std::size_t start = 0;
    while (start <= text->size()) {
      auto comma = text->find(',', start);
      std::string piece(trim_space(std::string_view(*text).substr(
          start, comma == std::string::npos ? std::string::npos : comma - start)));
      if (!piece.empty()) labels.push_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  const auto& output_dir = job.output_dir;
  OrderedJson context = OrderedJson::object();
  context["device"] = local_rank_text ? "cuda:" + std::to_string(local_rank) : "cpu";
  context["job_id"] = job.job_id;
  context["labels"] = std::move(labels);
  context["local_rank"] = local_rank;
  context["output_dir"] = output_dir ? OrderedJson(*output_dir) : OrderedJson(nullptr);
  context["rank"] = rank;
  context["worker_id"] = worker_id;
  return context;
}

std::map<std::string, std::string> job_environment(const JobFacts& job) {
  std::map<std::string, std::string> env{{"TRESSEL_DROVAR_JOB_ID", job.job_id}};
  if (job.output_dir) env["TRESSEL_DROVAR_OUTPUT_DIR"] = *job.output_dir;
  if (job.worker_labels) env["TRESSEL_DROVAR_WORKER_LABELS"] = *job.worker_labels;
  return env;
}

}  // namespace drovar

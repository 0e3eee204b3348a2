// Who a worker slot is: its coordinates, the names derived from them, and the
// context its plan code sees through tressel_drovar.context().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"

namespace drovar {

// A slot is slot `slot` of logical worker `worker`; `flat` is its position in
// the slot list: slot-major (slot 0 of every worker first), so that with one
// task per slot the first tasks spread over the workers.
struct SlotCoordinates {
  std::uint64_t worker = 0;
  std::uint64_t slot = 0;
  std::uint64_t flat = 0;
};

// slot × max(workers, 1) + worker, saturating.
std::uint64_t flat_slot_index(std::uint64_t worker, std::uint64_t slot, std::uint64_t workers);

// "drovar/worker/{w}/slot/{s}", or "drovar/worker/{w}" with one slot per worker.
std::string slot_actor_name(std::uint64_t worker, std::uint64_t slot, std::uint64_t per_worker);
// "w{w}s{s}", or "w{w}" with one slot per worker.
std::string slot_worker_id(std::uint64_t worker, std::uint64_t slot, std::uint64_t per_worker);

// Every slot's actor name in slot-list (flat index) order.
std::vector<std::string> expected_slot_names(std::uint64_t workers, std::uint64_t per_worker);

// What every slot knows of the job it serves, computed once by the run
// command and handed down as a value (never read back from the environment).
struct JobFacts {
  std::string job_id = "local";
  std::optional<std::string> output_dir;  // the sink directory as given
  // The --worker-label values joined with ","; pieces are trimmed and empty
  // ones dropped when the context is built.
  std::optional<std::string> worker_labels;
};

// The worker context, keys in lexicographic order: worker_id, rank, local_rank,
// device, job_id, output_dir, labels, from RANK and LOCAL_RANK (set by the
// launcher) and the job's facts.
OrderedJson worker_context(const std::string& worker_id, const EnvLookup& env, const JobFacts& job);

// The variables every Python child of the job is started with (plan code
// reads them): TRESSEL_DROVAR_JOB_ID always, TRESSEL_DROVAR_OUTPUT_DIR and
// TRESSEL_DROVAR_WORKER_LABELS when the job has them. Given through the spawn
// options; this process's own environment is never changed.
std::map<std::string, std::string> job_environment(const JobFacts& job);

}  // namespace drovar

// Running a Run's process to its end: start it, capture its output, enforce
// its deadline, and stop it when the Run is cancelled.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "base/cancel_token.h"
#include "run/run_spec.h"
#include "wardel/src/output_capture.h"
#include "wardel/src/run_outcome.h"
#include "wardel/src/warnings.h"

namespace drovar::wardel {

// How long captured streams may stay open after the process group ended: a
// process that left the group can hold the pipes, and wardel must not wait
// for it forever.
inline constexpr std::chrono::milliseconds kOutputDrainLimit{2000};

struct ProcessReport {
  WorkloadOutcome outcome;
  // Present for each stream whose mode is `capture`.
  std::optional<CappedOutput> stdout_capture;
  std::optional<CappedOutput> stderr_capture;
};

// Starts `spec.invocation` and watches it until it ends by itself, its
// deadline (`runtime.timeout_ms`) passes, or `cancel` fires; in the last two
// cases its process group gets SIGTERM, then SIGKILL after
// `termination_grace_ms`. A Run already cancelled does not start. Failures of
// the process itself are in the report; this never throws for them.
boost::asio::awaitable<ProcessReport> run_process(const RunSpec& spec, const CancelToken& cancel,
                                                  Warnings& warnings);

}  // namespace drovar::wardel

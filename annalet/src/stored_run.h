// How a Run's record is kept in its row: the protocol's RunControlRecord as a
// positional JSON array, less what the row already says or the record says
// twice.
//
// As the protocol writes it, a record spells out a dozen key names, names the
// run id three times beside the row's own key, and repeats in its commit the
// task id, attempt id and epoch of the lease it was made under. Kept for a
// million Runs, that is most of the store. A row holds instead
//
//   [revision, lease, commit]
//   lease:  null | [task_id, epoch, owner, issued_at_unix_ms, expires_at_unix_ms, attempt_id]
//   commit: null | [state, result_digest, committed_at_unix_ms]
//                | [state, result_digest, committed_at_unix_ms, {differences}]
//
// where {differences} holds, under their protocol names, the commit's
// `task_id`, `attempt_id`, `lease_epoch` where they differ from the lease's
// `task_id`, `attempt_id`, `epoch` (or there is no lease), and its
// `event_high_watermark` when not null. The run ids are the row's key.
// Rows written as whole protocol objects (by earlier versions) read as before.
#pragma once

#include <string>
#include <string_view>

#include "control/control_records.h"

namespace drovar::annalet {

// The text kept in the row of `run` (keyed by run.run_id).
std::string stored_run_text(const RunControlRecord& run);

// The record of the row keyed `run_id` holding `text`, in either form.
// Throws Error when the text is not a record.
RunControlRecord run_from_stored(const std::string& run_id, std::string_view text);

}  // namespace drovar::annalet

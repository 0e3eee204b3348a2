// The shared job token: one per process of a run, created when `run` starts
// and cloned into the driver loop, the interrupt watcher, the job-control actor,
// the cancel watcher and every slot. Cancelling it is final; whoever holds a
// clone stops taking new work and ends what it has in flight as cancelled.
#pragma once

#include "base/cancel_token.h"

namespace drovar {

using JobToken = CancelToken;

}  // namespace drovar

// Launching the run supervisor moved beside the Run records.
#pragma once

#include "process/wardel_run.h"

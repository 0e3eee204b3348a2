// wardel's entry point: one Run, from its RunSpec to its result file.
//
// The Run's steps, in order: prepare the stage, read and check the RunSpec,
// register with the Supervisor (when the RunSpec names one), run the process
// while the session is kept, then write the result. A Run without gateway
// options has no network share to wait for: its process starts while the
// registration is under way, and wardel still waits for the registration to
// end before it writes the result. Whatever happens on the
// way (an invalid spec, a program that cannot start, a cancellation, an
// internal failure) the result file is written before wardel exits; only when
// even that fails does wardel exit without one, with an error on stderr.
#pragma once

namespace drovar::wardel {

// Returns the exit status (see command_line.h).
int wardel_main(int argc, char** argv);

}  // namespace drovar::wardel

// The process entry point of drovar.
//
// Builds the multi-threaded runtime, parses the command line (help, version
// and usage errors end the process there, before anything else), installs
// logging and runs the chosen command on the runtime. A command yields an exit
// status or fails with an Error, printed as one "error: {chain}" line on
// standard error with status 1.
#pragma once

namespace drovar {

int drovar_main(int argc, char** argv);

}  // namespace drovar

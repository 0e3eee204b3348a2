// annalet's entry point: reads the command line and serves until stopped.
#pragma once

namespace drovar::annalet {

int annalet_main(int argc, char** argv);

}  // namespace drovar::annalet

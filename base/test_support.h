// Shared by the unit tests that start real Python processes.
#pragma once

#include <cstdlib>
#include <string>

namespace drovar::testing {

// The interpreter the tests run plans with: DROVAR_TEST_PYTHON (set by CTest),
// else the system interpreter. Never the PATH's python3, which may be a slow shim.
inline std::string test_python() {
  const char* p = std::getenv("DROVAR_TEST_PYTHON");
  return p != nullptr ? p : "/usr/bin/python3";
}

}  // namespace drovar::testing

// Shared by the unit tests that start real Python processes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace drovar::testing {

// The interpreter the tests run plans with: DROVAR_TEST_PYTHON (set by CTest),
// else the system interpreter. Never the PATH's python3, which may be a slow shim.
inline std::string test_python() {
  const char* p = std::getenv("DROVAR_TEST_PYTHON");
  return p != nullptr ? p : "/usr/bin/python3";
}

// Polls `done` until it holds. Tests wait for the event itself, never for a
// guessed time; the deadline is generous so a busy machine does not fail the
// test, and it fails loudly so a missing event never passes silently.
inline void wait_until(const std::function<bool()>& done, const std::string& what,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "timed out waiting for " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace drovar::testing

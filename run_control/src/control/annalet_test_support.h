// A real run-control store for tests, started from beside the test binary and
// driven, like everything the test awaits, from one single-threaded io_context.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "control/annalet_process.h"

namespace drovar::testing {

class AnnaletFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto annalet = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "annalet";
    store_ = run(start_annalet(
        {.binary = annalet.string(), .control_root = (dir_.path() / "control").string()}));
  }

  void TearDown() override { run(store_.process->stop()); }

  // Runs `op` to its end; tasks it started meanwhile keep running.
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    auto future = boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "operation did not end within 60 s";
        throw Error("timed out");
      }
      // An io_context that ran out of work stops, and stays stopped until
      // restarted: the next operation would otherwise never run.
      if (io_.stopped()) io_.restart();
      io_.run_one_for(std::chrono::milliseconds(50));
    }
    return future.get();
  }

  // The Error text `op` fails with, or "(no error)".
  template <typename T>
  std::string failure_of(boost::asio::awaitable<T> op) {
    try {
      run(std::move(op));
    } catch (const Error& e) {
      return e.render();
    }
    return "(no error)";
  }

  TempDir dir_ = TempDir::create("annalet-test-");
  boost::asio::io_context io_;
  AnnaletService store_;
};

}  // namespace drovar::testing

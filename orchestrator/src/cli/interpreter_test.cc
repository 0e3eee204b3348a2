#include "cli/interpreter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/test_support.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;

TEST(ParseInterpreterProbe, TakesOnlyAnAbsolutePathAndAVersion) {
  struct Case {
    std::string out;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/usr/bin/python3\n3.11.2\n", "/usr/bin/python3"},
      {"/venv/bin/python\n3.12.0", "/venv/bin/python"},
      {"/with space/python\n3.9.1\n", "/with space/python"},
      {"\n3.11.2\n", std::nullopt},           // empty sys.executable
      {"python3\n3.11.2\n", std::nullopt},    // relative
      {" /usr/bin/python3\n3.11\n", std::nullopt},
      {"/usr/bin/python3\n", std::nullopt},   // no version
      {"/usr/bin/python3", std::nullopt},     // no line end at all
      {"/usr/bin/python3\n3.11\nextra\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_interpreter_probe(c.out);
    ASSERT_EQ(parsed.has_value(), c.path.has_value()) << c.out;
    if (parsed) EXPECT_EQ(parsed->path, *c.path) << c.out;
  }
}

class ProbeInterpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("drovar-interpreter-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An executable shell script named `name` with `body`.
  std::string script(const std::string& name, const std::string& body) {
    fs::path path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  // The probe's answer, or the rendered error it threw.
  std::variant<Interpreter, std::string> probe(const std::string& configured,
                                               std::chrono::milliseconds limit) {
    asio::io_context io;
    auto future = asio::co_spawn(io, probe_interpreter(configured, CancelToken(), limit),
                                 asio::use_future);
    io.run();
    try {
      return future.get();
    } catch (const Error& e) {
      return e.render();
    }
  }

  fs::path dir_;
};

TEST_F(ProbeInterpreter, ReportsTheRealInterpreterBehindAShim) {
  std::string shim =
      script("python3", "exec " + drovar::testing::test_python() + " \"$@\"");
  auto answer = probe(shim, kInterpreterProbeLimit);
  ASSERT_EQ(answer.index(), 0u) << std::get<1>(answer);
  EXPECT_EQ(fs::canonical(std::get<0>(answer).path),
            fs::canonical(drovar::testing::test_python()));
  EXPECT_FALSE(std::get<0>(answer).version.empty());
}

TEST_F(ProbeInterpreter, FailsWithAClearErrorForEveryBrokenInterpreter) {
  struct Case {
    std::string configured;
    std::string error_starts;
  };
  const Case cases[] = {
      {(dir_ / "missing").string(), "exec " + (dir_ / "missing").string() + ": "},
      {script("fails", "echo broken >&2; exit 3"), "exit Some(3): broken"},
      {script("silent", "exit 0"), "printed no usable sys.executable and version (got \"\")"},
      {script("relative", "echo python3; echo 3.11"),
       "printed no usable sys.executable and version (got \"python3\\n3.11\")"},
      {script("hangs", "sleep 60"), "no answer within 300ms"},
  };
  for (const auto& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto answer = probe(c.configured, std::chrono::milliseconds(300));
    ASSERT_EQ(answer.index(), 1u) << c.configured;
    EXPECT_EQ(std::get<1>(answer).rfind(c.error_starts, 0), 0u) << std::get<1>(answer);
    // A hanging interpreter is ended, its children with it, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace drovar

#include "annalet/src/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"

namespace drovar::annalet {
namespace {

TEST(CommandLine, ServeOptionsAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: parsed
    std::string storage, control, err_part;
  };
  const std::vector<Case> cases = {
      {{"serve", "--storage", "/x", "--control", "127.0.0.1:0"}, -1, "/x", "127.0.0.1:0", ""},
      {{"serve", "--storage=/x"}, -1, "/x", "127.0.0.1:0", ""},
      {{"serve"}, 2, "", "", "'--storage ROOT' was not given"},
      {{"serve", "--storage"}, 2, "", "", "'--storage' needs a value"},
      {{"serve", "--storage", "/x", "--storage", "/y"}, 2, "", "", "given more than once"},
      {{"serve", "--storage", "/x", "--port", "1"}, 2, "", "", "unexpected argument '--port'"},
      {{"run"}, 2, "", "", "unknown command 'run'"},
      {{}, 2, "", "", "a command is required"},
      {{"--help"}, 0, "", "", ""},
      {{"serve", "--help"}, 0, "", "", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    ParseOutcome parsed = parse_command_line(c.args, out, err);
    if (c.status < 0) {
      ASSERT_TRUE(std::holds_alternative<ServeArgs>(parsed)) << err.str();
      EXPECT_EQ(std::get<ServeArgs>(parsed).storage, c.storage);
      EXPECT_EQ(std::get<ServeArgs>(parsed).control, c.control);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<ExitNow>(parsed));
    EXPECT_EQ(std::get<ExitNow>(parsed).status, c.status);
    EXPECT_NE(err.str().find(c.err_part), std::string::npos) << err.str();
    if (c.status == 0) EXPECT_NE(out.str().find("Usage: annalet"), std::string::npos);
  }
}

}  // namespace
}  // namespace drovar::annalet

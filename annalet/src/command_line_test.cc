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

TEST(StorageRoot, PathsAndFileUrisOnly) {
  struct Case {
    std::string storage;
    std::string path;  // empty: refused
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"/srv/sink", "/srv/sink", ""},
      {"relative/dir", "relative/dir", ""},
      {"dir:with:colons", "dir:with:colons", ""},
      {"file:///srv/sink", "/srv/sink", ""},
      {"FILE:///srv/sink", "/srv/sink", ""},
      {"file://localhost/srv/a%20b", "/srv/a b", ""},
      {"s3://bucket/prefix", "", "unsupported storage URI scheme `s3` in `s3://bucket/prefix`"},
      {"gs://bucket", "", "unsupported storage URI scheme `gs`"},
      {"file://otherhost/x", "", "names host `otherhost`"},
      {"file://", "", "has no path"},
      {"file:///x%zz", "", "invalid percent-escape"},
      {"file:///x%00y", "", "invalid percent-escape"},
  };
  for (const auto& c : cases) {
    if (!c.path.empty()) {
      EXPECT_EQ(storage_root_path(c.storage), c.path) << c.storage;
      continue;
    }
    try {
      storage_root_path(c.storage);
      ADD_FAILURE() << c.storage;
    } catch (const Error& e) {
      EXPECT_NE(e.render().find(c.message_part), std::string::npos) << e.render();
    }
  }
}

}  // namespace
}  // namespace drovar::annalet

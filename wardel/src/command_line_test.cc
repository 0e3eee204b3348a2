#include "wardel/src/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace drovar::wardel {
namespace {

struct Parsed {
  ParseOutcome outcome;
  std::string out;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  ParseOutcome outcome = parse_command_line(args, out, err);
  return {std::move(outcome), out.str(), err.str()};
}

TEST(CommandLine, ReadsEveryOptionInBothSpellingsAndKeepsExtraWords) {
  Parsed p =
      parse({"run", "first", "--spec", "s.json", "--result-file=r.json", "--stage", "st",
             "--gateway-mode", "capture", "--gateway-level=dialogue", "--gateway-admin-listen",
             "127.0.0.1:1", "--overlaynet-listen", "127.0.0.1:2", "--", "--spec", "-x"});
  const auto* args = std::get_if<RunArgs>(&p.outcome);
  ASSERT_NE(args, nullptr) << p.err;
  EXPECT_EQ(args->spec, "s.json");
  EXPECT_EQ(args->result_file, "r.json");
  EXPECT_EQ(args->stage, std::filesystem::path("st"));
  EXPECT_EQ(args->gateway.mode, "capture");
  EXPECT_EQ(args->gateway.level, "dialogue");
  EXPECT_EQ(args->gateway.admin_listen, "127.0.0.1:1");
  EXPECT_EQ(args->gateway.overlaynet_listen, "127.0.0.1:2");
  EXPECT_EQ(args->extra_args, (std::vector<std::string>{"first", "--spec", "-x"}));
}

TEST(CommandLine, StageAndGatewayOptionsAreOptional) {
  Parsed p = parse({"run", "--spec", "s", "--result-file", "r"});
  const auto* args = std::get_if<RunArgs>(&p.outcome);
  ASSERT_NE(args, nullptr) << p.err;
  EXPECT_FALSE(args->stage);
  EXPECT_FALSE(args->gateway.mode);
  EXPECT_TRUE(args->extra_args.empty());
}

TEST(CommandLine, UsageErrorsExitTwoWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "a command is required"},
      {{"start"}, "unknown command 'start'"},
      {{"run", "--result-file", "r"}, "'--spec PATH' was not given"},
      {{"run", "--spec", "s"}, "'--result-file PATH' was not given"},
      {{"run", "--spec", "s", "--result-file", "r", "--colour"}, "unexpected argument '--colour'"},
      {{"run", "--spec", "a", "--spec", "b", "--result-file", "r"},
       "'--spec' given more than once"},
      {{"run", "--result-file", "r", "--spec"}, "'--spec' needs a value"},
      {{"run", "--spec=", "--result-file", "r"}, "'--spec' needs a non-empty value"},
      {{"run", "--spec=s", "--result-file=r", "--gateway-mode=mirror"},
       "'--gateway-mode' must be capture or off, got 'mirror'"},
      {{"run", "--spec=s", "--result-file=r", "--gateway-level=bodies"},
       "'--gateway-level' must be dialogue or exchange, got 'bodies'"},
      {{"run", "--spec=s", "--result-file=r", "--overlaynet-listen=localhost:80"},
       "'--overlaynet-listen': expected a numeric IP address as HOST, got localhost"},
      {{"run", "--spec=s", "--result-file=r", "--gateway-admin-listen=127.0.0.1:99999"},
       "'--gateway-admin-listen': expected HOST:PORT with a port of 0-65535"},
      {{"run", "--spec=s", "--result-file=r", "--gateway-admin-listen=127.0.0.1"},
       "'--gateway-admin-listen': expected HOST:PORT"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    const auto* exit_now = std::get_if<ExitNow>(&p.outcome);
    ASSERT_NE(exit_now, nullptr) << c.message;
    EXPECT_EQ(exit_now->status, kExitUsage) << c.message;
    EXPECT_NE(p.err.find(c.message), std::string::npos) << p.err;
    EXPECT_TRUE(p.out.empty());
  }
}

TEST(CommandLine, HelpGoesToStandardOutputAndExitsZero) {
  for (const auto& args : {std::vector<std::string>{"--help"},
                           {"-h"},
                           {"run", "--help"},
                           {"run", "--spec", "s", "-h"}}) {
    Parsed p = parse(args);
    const auto* exit_now = std::get_if<ExitNow>(&p.outcome);
    ASSERT_NE(exit_now, nullptr);
    EXPECT_EQ(exit_now->status, 0);
    EXPECT_NE(p.out.find("wardel run"), std::string::npos);
    EXPECT_TRUE(p.err.empty());
  }
  std::string run_help = parse({"run", "--help"}).out;
  for (const char* text :
       {"--spec PATH", "--result-file PATH", "--stage DIR", "--gateway-mode", "--gateway-level",
        "--gateway-admin-listen", "--overlaynet-listen", "SIGTERM", "130 cancelled"}) {
    EXPECT_NE(run_help.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace drovar::wardel

#include "wardel/src/run_spec_check.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace drovar::wardel {
namespace {

OrderedJson minimal_spec() {
  return OrderedJson::parse(R"({
    "schema_version": 1, "run_id": "run-1", "lease_epoch": 7, "agent": {"name": "drovar"},
    "invocation": {"process": {"program": "true", "args": ["a"], "env": {"K": "v"}}}
  })");
}

TEST(DecodeRunSpec, AcceptsAValidSpec) {
  LoadedSpec loaded = decode_run_spec(to_compact(minimal_spec()));
  const auto* spec = std::get_if<RunSpec>(&loaded);
  ASSERT_NE(spec, nullptr) << std::get<SpecRejection>(loaded).message;
  EXPECT_EQ(spec->run_id, "run-1");
  EXPECT_EQ(spec->invocation.program, "true");
}

TEST(DecodeRunSpec, RejectsWhatCannotRunAndKeepsTheIdentityItCouldRead) {
  struct Case {
    std::string text;
    std::string message;
    std::string run_id;
    std::uint64_t lease_epoch;
  };
  auto with = [](const char* pointer, OrderedJson value) {
    OrderedJson j = minimal_spec();
    j[OrderedJson::json_pointer(pointer)] = std::move(value);
    return to_compact(j);
  };
  const Case cases[] = {
      {"{not json", "invalid RunSpec: ", "", 0},
      {"[1]", "invalid RunSpec: expected a JSON object", "", 0},
      {with("/schema_version", 2), "unsupported schema_version 2; expected 1", "run-1", 7},
      {with("/schema_version", "1"), "unsupported schema_version \"1\"; expected 1", "run-1", 7},
      {with("/agent", nullptr), "invalid RunSpec: ", "run-1", 7},
      {with("/invocation/process/program", ""), "program is empty", "run-1", 7},
      {with("/invocation/process/args/0", std::string("a\0b", 3)), "args[0] contains a NUL byte",
       "run-1", 7},
      {with("/invocation/process/cwd", std::string("/\0", 2)), "cwd contains a NUL byte", "run-1",
       7},
      {with("/invocation/process/env/A=B", "x"), "unusable variable name \"A=B\"", "run-1", 7},
      {with("/invocation/process/env/K", std::string("\0", 1)), "env.K contains a NUL byte",
       "run-1", 7},
  };
  for (const Case& c : cases) {
    LoadedSpec loaded = decode_run_spec(c.text);
    const auto* rejection = std::get_if<SpecRejection>(&loaded);
    ASSERT_NE(rejection, nullptr) << c.text;
    EXPECT_NE(rejection->message.find(c.message), std::string::npos) << rejection->message;
    EXPECT_EQ(rejection->run_id, c.run_id) << c.text;
    EXPECT_EQ(rejection->lease_epoch, c.lease_epoch) << c.text;
  }
}

}  // namespace
}  // namespace drovar::wardel

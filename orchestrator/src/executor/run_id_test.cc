#include "executor/run_id.h"

#include <gtest/gtest.h>

namespace drovar {
namespace {

TEST(RunId, EscapesEveryByteOutsideTheSafeSet) {
  EXPECT_EQ(escape_run_id_part("a/b"), "a~2fb");
  EXPECT_EQ(escape_run_id_part("Az09-._"), "Az09-._");
  EXPECT_EQ(escape_run_id_part("a b~é"), "a~20b~7e~c3~a9");
  EXPECT_EQ(task_run_id("local", "a/b"), "drovar-local-a~2fb");
}

}  // namespace
}  // namespace drovar

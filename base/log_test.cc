#include "base/log.h"

#include <gtest/gtest.h>

namespace drovar::log {
namespace {

TEST(LogFilter, DefaultPassesWarningsButNotInfo) {
  auto quiet = Filter::default_for(false);
  EXPECT_EQ(quiet.level_for("tressel_drovar::driver"), Level::kWarn);
  EXPECT_EQ(quiet.level_for(kMeshTarget), Level::kWarn);
  EXPECT_EQ(quiet.level_for("other"), Level::kWarn);
  EXPECT_EQ(Filter::default_for(true).level_for("tressel_drovar::cli"), Level::kInfo);
}

TEST(LogFilter, MostSpecificPrefixAtPathBoundaryWins) {
  auto f = *Filter::parse("tressel_drovar=info,tressel_drovar::scheduler=debug,error");
  EXPECT_EQ(f.level_for("tressel_drovar::scheduler"), Level::kDebug);
  EXPECT_EQ(f.level_for("tressel_drovar::scheduler::inner"), Level::kDebug);
  EXPECT_EQ(f.level_for("tressel_drovar::driver"), Level::kInfo);
  EXPECT_EQ(f.level_for("tressel_drovarx"), Level::kError);
}

TEST(LogFilter, MalformedTextIsRejected) {
  EXPECT_FALSE(Filter::parse("loud"));
  EXPECT_FALSE(Filter::parse("a=loud"));
  EXPECT_FALSE(Filter::parse(""));
  EXPECT_TRUE(Filter::parse("debug"));
}

}  // namespace
}  // namespace drovar::log

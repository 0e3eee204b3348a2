#include "base/error.h"

#include <cerrno>
#include <stdexcept>

#include <gtest/gtest.h>

namespace drovar {
namespace {

TEST(Error, ContextIsPrependedAndRenderedOutermostFirst) {
  Error e = Error("Permission denied").with_context("mkdir sink").with_context("open jsonl sink");
  EXPECT_EQ(e.render(), "open jsonl sink: mkdir sink: Permission denied");
  EXPECT_EQ(e.message(), "open jsonl sink");
  EXPECT_STREQ(e.what(), e.render().c_str());
}

TEST(Error, WithContextWrapsForeignExceptionsToo) {
  try {
    with_context("outer", [] { throw std::runtime_error("root"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.render(), "outer: root");
  }
  EXPECT_EQ(with_context("unused", [] { return 7; }), 7);
}

TEST(Error, OsErrorCarriesTheSystemText) {
  EXPECT_EQ(os_error("write /x", ENOENT).render(), "write /x: No such file or directory");
}

}  // namespace
}  // namespace drovar

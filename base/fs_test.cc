#include "base/fs.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/temp_owner.h"

namespace drovar {
namespace {
namespace fs = std::filesystem;

TEST(TempDir, HasPrefixAndIsRemovedByItsOwner) {
  fs::path kept;
  {
    auto dir = TempDir::create("tressel-drovar-worker-");
    kept = dir.path();
    auto name = kept.filename().string();
    EXPECT_EQ(name.rfind("tressel-drovar-worker-", 0), 0u);
    auto owner = parse_owned_name(name, "tressel-drovar-worker-");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner, this_process_owner());
    write_file_atomic(kept / "f", "x");
    TempDir moved = std::move(dir);
    EXPECT_TRUE(fs::exists(kept / "f"));
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporary) {
  auto dir = TempDir::create("drovar-test-");
  auto p = dir.path() / "checkpoint.json";
  write_file_atomic(p, "first, longer content");
  write_file_atomic(p, "second", {.mode = 0600});
  EXPECT_EQ(read_file(p), "second");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, MissingDirectoryNamesThePath) {
  try {
    write_file_atomic("/nonexistent-drovar/x.json", "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain().front(), "write /nonexistent-drovar/x.json");
  }
}

}  // namespace
}  // namespace drovar

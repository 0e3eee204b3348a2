#include "base/durable_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace drovar {
namespace {
namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileDurable, ReplacesWholeWithPlainPermissions) {
  for (auto write : {&write_file_durable, &write_file_revertible}) {
    auto dir = TempDir::create("drovar-test-");
    auto p = dir.path() / "r.json";
    write(p, "first, longer content");
    write(p, "second");
    EXPECT_EQ(read_file(p), "second");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"r.json"});
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  }
}

// Two threads replacing one target: each rename must install one writer's
// whole content, and no writer may fail because the other took its temporary.
TEST(WriteFileDurable, ConcurrentWritersOfOneTargetNeverMix) {
  auto dir = TempDir::create("drovar-test-");
  auto p = dir.path() / "same.json";
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  write_file_durable(p, a);
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 100; ++i) {
      try {
        write_file_durable(p, content);
      } catch (const Error&) {
        ++failures;
      }
    }
  };
  std::set<std::string> seen;
  std::thread reader([&] {
    while (!stop) seen.insert(read_file(p));
  });
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  for (const auto& s : seen) EXPECT_TRUE(s == a || s == b) << "mixed content of size " << s.size();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"same.json"});
}

TEST(WriteFileDurable, FailureNamesThePathAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    // Prepares `dir` and returns the target to write.
    std::function<fs::path(const fs::path& dir)> setup;
    bool needs_permissions;
  };
  const std::vector<Case> cases = {
      {"target is a directory",
       [](const fs::path& dir) {
         fs::create_directories(dir / "t" / "inner");
         return dir / "t";
       },
       false},
      {"read-only directory",
       [](const fs::path& dir) {
         fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
         return dir / "t";
       },
       true},
      {"missing directory", [](const fs::path& dir) { return dir / "no" / "t"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && ::geteuid() == 0) {
      // Permission bits do not stop root; the case is exercised by other users.
      continue;
    }
    auto dir = TempDir::create("drovar-test-");
    fs::path target = c.setup(dir.path());
    try {
      write_file_durable(target, "content");
      ADD_FAILURE() << "write succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain().front(), "write " + target.string());
    }
    fs::permissions(dir.path(), fs::perms::owner_all);
    for (const auto& name : names_in(dir.path())) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace drovar

#include "base/temp_owner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/fs.h"

namespace drovar {
namespace {
namespace fs = std::filesystem;

// No process can have this id: the kernel's pid_max is at most 2^22.
constexpr std::uint64_t kNeverAPid = 2147483647;

TEST(TempOwner, NamesAreReadFromTheEnd) {
  struct Case {
    const char* name;
    std::optional<TempDirOwner> owner;
  };
  const Case cases[] = {
      {"tressel-drovar-worker-12-345-4026531836-aB3xYz", TempDirOwner{12, 345, 4026531836}},
      {"tressel-wardel-client-1-0-7-000000", TempDirOwner{1, 0, 7}},
      {"tressel-12-345-6-aB3xYz", TempDirOwner{12, 345, 6}},
      {"tressel-drovar-worker-aB3xYz", std::nullopt},           // made before names had owners
      {"tressel-drovar-worker-12-345-6-aB3xY", std::nullopt},   // random part too short
      {"tressel-drovar-worker-12-345-6-aB3x-z", std::nullopt},  // not [A-Za-z0-9]
      {"tressel-drovar-worker-x12-345-6-aB3xYz", std::nullopt},
      {"tressel-drovar-worker-12-3a45-6-aB3xYz", std::nullopt},
      {"tressel-drovar-worker-0-345-6-aB3xYz", std::nullopt},  // pid 0 is nobody
      {"tressel-drovar-worker-12--6-aB3xYz", std::nullopt},
      {"other-drovar-worker-12-345-6-aB3xYz", std::nullopt},  // another family
      {"tressel-drovar-worker-99999999999999999999999-1-6-aB3xYz", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_owned_name(c.name, "tressel-"), c.owner);
  }
  TempDirOwner owner{4321, 98765, 11};
  EXPECT_EQ(parse_owned_name("tressel-x-" + owner_tag(owner) + "Q1w2E3", "tressel-"), owner);
}

TEST(TempOwner, OnlyAnOwnerSeenGoneInOurNamespaceIsGone) {
  using Kind = ProcessLook::Kind;
  TempDirOwner owner{50, 1000, 7};
  struct Case {
    const char* name;
    std::uint64_t own_ns;
    ProcessLook look;
    bool gone;
  };
  const Case cases[] = {
      {"still running", 7, {Kind::kRunning, 1000}, false},
      {"pid reused by a later process", 7, {Kind::kRunning, 2000}, true},
      {"no such process", 7, {Kind::kGone}, true},
      {"cannot tell", 7, {Kind::kUnknown}, false},
      {"another namespace's pid", 8, {Kind::kGone}, false},
      {"another namespace, reused", 8, {Kind::kRunning, 2000}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(owner_is_gone(owner, c.own_ns, c.look), c.gone);
  }
}

TEST(TempOwner, ProcLooksSeeTheLivingTheDeadAndZombies) {
  auto self = this_process_owner();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, static_cast<std::uint64_t>(::getpid()));
  ProcessLook me = look_up_process(self->pid);
  EXPECT_EQ(me.kind, ProcessLook::Kind::kRunning);
  EXPECT_EQ(me.start_ticks, self->start_ticks);
  EXPECT_EQ(look_up_process(kNeverAPid).kind, ProcessLook::Kind::kGone);

  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Not yet reaped: a zombie, which will never remove anything again.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (look_up_process(child).kind != ProcessLook::Kind::kGone) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "child never became a zombie";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(TempOwner, SweepRemovesOnlyOurDirectoriesOfGoneOwners) {
  auto self = this_process_owner();
  ASSERT_TRUE(self);
  TempDir base = TempDir::create("drovar-sweep-test-");
  auto make_dir = [&](const std::string& name) {
    fs::create_directories(base.path() / name / "inner");
    std::ofstream(base.path() / name / "inner" / "task.json") << "{}";
    return base.path() / name;
  };
  std::uint64_t parent = static_cast<std::uint64_t>(::getppid());
  ProcessLook parent_look = look_up_process(parent);
  ASSERT_EQ(parent_look.kind, ProcessLook::Kind::kRunning);

  auto ours = make_dir("tressel-drovar-worker-" + owner_tag(*self) + "aaaaaa");
  auto parents = make_dir("tressel-drovar-plan-" +
                          owner_tag({parent, parent_look.start_ticks, self->pid_ns}) + "bbbbbb");
  auto reused = make_dir("tressel-drovar-worker-" +
                         owner_tag({self->pid, self->start_ticks + 1, self->pid_ns}) + "cccccc");
  auto dead =
      make_dir("tressel-wardel-client-" + owner_tag({kNeverAPid, 1, self->pid_ns}) + "dddddd");
  auto elsewhere =
      make_dir("tressel-drovar-worker-" + owner_tag({kNeverAPid, 1, self->pid_ns + 1}) + "eeeeee");
  auto unowned = make_dir("tressel-drovar-worker-ffffff");
  auto other_family = make_dir("other-" + owner_tag({kNeverAPid, 1, self->pid_ns}) + "gggggg");
  auto target = make_dir("link-target");
  fs::path link =
      base.path() / ("tressel-x-" + owner_tag({kNeverAPid, 1, self->pid_ns}) + "hhhhhh");
  fs::create_directory_symlink(target, link);
  fs::path file =
      base.path() / ("tressel-y-" + owner_tag({kNeverAPid, 1, self->pid_ns}) + "iiiiii");
  std::ofstream(file) << "x";

  EXPECT_EQ(sweep_dead_owners_dirs("tressel-", base.path()), 2u);
  EXPECT_FALSE(fs::exists(reused));
  EXPECT_FALSE(fs::exists(dead));
  for (const auto& kept : {ours, parents, elsewhere, unowned, other_family, target, file}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::exists(target / "inner" / "task.json"));
  // Nothing is left for a second sweep.
  EXPECT_EQ(sweep_dead_owners_dirs("tressel-", base.path()), 0u);
}

}  // namespace
}  // namespace drovar

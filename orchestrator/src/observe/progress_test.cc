#include "observe/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace drovar {
namespace {

ProgressCounts counts(std::uint64_t started, bool ended, std::uint64_t ok, std::uint64_t failed,
                      std::uint64_t cancelled) {
  ProgressCounts c;
  c.started = started;
  c.plan_ended = ended;
  c.ok = ok;
  c.failed = failed;
  c.cancelled = cancelled;
  return c;
}

TEST(FormatProgress, TotalIsALowerBoundUntilThePlanEnds) {
  struct Case {
    ProgressView view;
    std::string want;
  } cases[] = {
      {{counts(0, false, 0, 0, 0), std::nullopt, 0.1, false, {}},
       "[progress] 0 of ≥ 0 done · ok 0 · failed 0 · cancelled 0 · in flight 0 · –/s"},
      {{counts(120, false, 35, 2, 0), 3.25, 12, false, {}},
       "[progress] 37 of ≥ 120 done · ok 35 · failed 2 · cancelled 0 · in flight 83 · 3.2/s"},
      {{counts(120, true, 35, 2, 0), 2.0, 12, false, {}},
       "[progress] 37 of 120 done (30%) · ok 35 · failed 2 · cancelled 0 · in flight 83 · 2.0/s"
       " · ETA 42s"},
      {{counts(120, true, 35, 2, 0), 0.0, 12, false, {}},
       "[progress] 37 of 120 done (30%) · ok 35 · failed 2 · cancelled 0 · in flight 83 · 0.0/s"
       " · ETA ?"},
      {{counts(4, true, 1, 1, 2), std::nullopt, 8, true, {}},
       "[progress] 4 of 4 done · ok 1 · failed 1 · cancelled 2 · in flight 0 · 0.5/s · took 8s"},
      {{counts(4, false, 2, 0, 2), std::nullopt, 3, true, {}},
       "[progress] 4 done, plan stopped early · ok 2 · failed 0 · cancelled 2 · in flight 0"
       " · 1.3/s · took 3s"},
      {{counts(120, false, 35, 2, 0), 3.25, 12, false, {300ull << 20, 900ull << 20}},
       "[progress] 37 of ≥ 120 done · ok 35 · failed 2 · cancelled 0 · in flight 83 · 3.2/s"
       " · slots 1.2 GiB, max 900 MiB"},
      {{counts(5000, true, 5000, 0, 0), 40, 125, true, {}},
       "[progress] 5000 of 5000 done · ok 5000 · failed 0 · cancelled 0 · in flight 0 · 40/s"
       " · took 2m05s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_progress(c.view), c.want);
}

TEST(FormatProgress, CutsToTheTerminalWidthByCharacters) {
  ProgressView view{counts(120, false, 35, 2, 0), 3.0, 1, false, {}};
  std::string cut = format_progress(view, 24);
  EXPECT_EQ(cut, "[progress] 37 of ≥ 120 d");  // "≥" is one column, three bytes
}

TEST(FormatDuration, Units) {
  EXPECT_EQ(format_duration(-3), "0s");
  EXPECT_EQ(format_duration(59.4), "59s");
  EXPECT_EQ(format_duration(61), "1m01s");
  EXPECT_EQ(format_duration(7322), "2h02m");
}

TEST(RateWindow, RateOverTheLastSecondsOnly) {
  RateWindow w(5.0);
  w.add(0.0, 0);
  w.add(0.2, 10);
  EXPECT_FALSE(w.rate()) << "under half a second says nothing";
  w.add(1.0, 10);
  EXPECT_DOUBLE_EQ(*w.rate(), 10.0);
  // A fast start, then a stall: after the window the fast part is gone.
  for (int t = 2; t <= 10; ++t) w.add(t, 10);
  EXPECT_DOUBLE_EQ(*w.rate(), 0.0);
  w.add(11, 20);
  EXPECT_NEAR(*w.rate(), 10.0 / 5.0, 1e-9);
}

// What a Progress printed, read back through a pipe.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Progress, WithoutATerminalFinishPrintsOnePlainFinalLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    StatusLine line(fds[1]);
    Progress::Options options;
    options.terminal = false;
    options.out = &line;
    Progress progress(options);
    progress.task_started();
    progress.task_started();
    progress.task_finished(true, false);
    progress.task_finished(true, true);  // cancelled wins over ok
    progress.plan_ended();
    progress.finish();
    progress.finish();  // once only
  }
  ::close(fds[1]);
  std::string out = drain(fds[0]);
  ::close(fds[0]);
  EXPECT_EQ(out.find('\r'), std::string::npos) << "no redraw codes off a terminal";
  EXPECT_EQ(out.rfind("[progress] 2 of 2 done · ok 1 · failed 0 · cancelled 1 · in flight 0", 0), 0u)
      << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

}  // namespace
}  // namespace drovar

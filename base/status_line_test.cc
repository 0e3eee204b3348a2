#include "base/status_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace drovar {
namespace {

class StatusLineTest : public ::testing::Test {
 protected:
  StatusLineTest() { EXPECT_EQ(::pipe(fds_), 0); }
  ~StatusLineTest() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string written() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(StatusLineTest, PrintedLinesGoAboveTheLiveLineWhichIsDrawnAgain) {
  StatusLine line(fds_[1]);
  line.print("before\n");  // nothing live yet: a plain write
  line.show("3 of 9");
  line.print("log line\n");
  line.show("4 of 9");
  line.finish("9 of 9");
  line.print("after\n");
  EXPECT_FALSE(line.live());
  EXPECT_EQ(written(),
            "before\n"
            "\r\x1b[K3 of 9"
            "\r\x1b[Klog line\n3 of 9"
            "\r\x1b[K4 of 9"
            "\r\x1b[K9 of 9\n"
            "after\n");
}

TEST_F(StatusLineTest, TextWithoutALineFeedStillLeavesTheLiveLineOnItsOwnLine) {
  StatusLine line(fds_[1]);
  line.show("s");
  line.print("partial");
  line.clear();
  EXPECT_EQ(written(), "\r\x1b[Ks\r\x1b[Kpartial\ns\r\x1b[K");
}

}  // namespace
}  // namespace drovar

#include "base/line_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <vector>

namespace drovar {
namespace {
namespace asio = boost::asio;
using S = LineScan::Status;

TEST(ScanLine, FindsLinesWithinTheLimit) {
  struct Case {
    std::string buffered;
    std::size_t max;
    std::size_t scanned;
    S status;
    std::size_t line_bytes;
  };
  const std::vector<Case> cases = {
      {"", 4, 0, S::kIncomplete, 0},
      {"abc", 4, 0, S::kIncomplete, 0},
      {"abcd", 4, 0, S::kIncomplete, 0},
      {"abcde", 4, 0, S::kTooLong, 0},
      {"abcd\n", 4, 0, S::kLine, 4},
      {"ab\ncdefgh", 4, 0, S::kLine, 2},  // bytes after the line do not count
      {"\n", 4, 0, S::kLine, 0},
      {"abc\n", 4, 3, S::kLine, 3},    // resumes where the last scan stopped
      {"abcdef\n", 4, 0, S::kTooLong, 0},  // the line feed comes too late
  };
  for (const auto& c : cases) {
    LineScan scan = scan_line(c.buffered, c.max, c.scanned);
    EXPECT_EQ(scan.status, c.status) << c.buffered;
    if (c.status == S::kLine) {
      EXPECT_EQ(scan.line_bytes, c.line_bytes) << c.buffered;
      EXPECT_EQ(scan.consumed, c.line_bytes + 1) << c.buffered;
    }
  }
}

// Writes `chunks` one by one into one end of a socket pair, then closes it,
// and collects what a LineReader with `max` makes of the other end.
std::vector<LineRead> read_all(const std::vector<std::string>& chunks, std::size_t max,
                               Overlong overlong = Overlong::kStop) {
  asio::io_context io;
  asio::local::stream_protocol::socket writer(io), reader_socket(io);
  asio::local::connect_pair(writer, reader_socket);
  std::vector<LineRead> reads;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const auto& chunk : chunks) {
          // Fails once the reader has given up and closed its end.
          auto [ec, n] = co_await asio::async_write(writer, asio::buffer(chunk),
                                                    asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        writer.close();
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        LineReader reader(reader_socket, max, overlong);
        for (;;) {
          LineRead read = co_await reader.read_line();
          reads.push_back(read);
          if (read.kind != LineRead::Kind::kLine) break;
        }
        reader_socket.close();
      },
      asio::detached);
  io.run();
  return reads;
}

TEST(LineReader, JoinsPiecesAndSplitsLines) {
  auto reads = read_all({"ab", "c\nde", "f\n\ngh"}, 16);
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(reads[0].text, "abc");
  EXPECT_EQ(reads[1].text, "def");
  EXPECT_EQ(reads[2].text, "");
  EXPECT_EQ(reads[3].text, "gh");  // a last line without a line feed
  EXPECT_EQ(reads[3].kind, LineRead::Kind::kLine);
  EXPECT_EQ(reads[4].kind, LineRead::Kind::kEnd);
}

TEST(LineReader, StopsAnOverLongLineWithoutReadingItAll) {
  // 1 MiB without a line feed against a limit of 1000 bytes.
  auto reads = read_all({"ok\n", std::string(1 << 20, 'x')}, 1000);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].text, "ok");
  EXPECT_EQ(reads[1].kind, LineRead::Kind::kTooLong);
}

// A stream that must be drained goes on past an over-long line: its head is
// kept, the rest of it dropped, and the next line read as ever.
TEST(LineReader, CutModeKeepsTheHeadOfAnOverLongLineAndGoesOn) {
  std::string huge(1 << 20, 'x');
  auto reads = read_all({"ok\n", "ab" + huge, huge + "\nnext\n", huge}, 1000, Overlong::kCut);
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(reads[0].text, "ok");
  EXPECT_EQ(reads[1].text, "ab" + std::string(998, 'x'));
  EXPECT_EQ(reads[2].text, "next");
  EXPECT_EQ(reads[3].text, std::string(1000, 'x'));
  EXPECT_EQ(reads[4].kind, LineRead::Kind::kEnd);
}

TEST(LineReader, LimitIsInclusive) {
  std::string exact(100000, 'y');
  auto reads = read_all({exact + "\n", exact + "z\n"}, exact.size());
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].text, exact);
  EXPECT_EQ(reads[1].kind, LineRead::Kind::kTooLong);
}

TEST(LineReader, ReadLineOrThrowNamesTheFrame) {
  asio::io_context io;
  asio::local::stream_protocol::socket a(io), b(io);
  asio::local::connect_pair(a, b);
  std::string big(64, 'x');
  asio::write(a, asio::buffer(big));
  std::string message;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        LineReader reader(b, 10);
        try {
          co_await reader.read_line_or_throw("request frame");
        } catch (const Error& e) {
          message = e.render();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(message, "request frame exceeds 10 bytes");
}

}  // namespace
}  // namespace drovar

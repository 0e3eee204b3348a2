// Reading newline-delimited frames from a stream with a byte limit.
//
// The limit is enforced while reading: the buffer never holds more than the
// limit plus one byte of the current line, so a peer that sends an endless
// line costs bounded memory and is detected without being stored.
//
//   LineReader reader(socket, kMaxFrameBytes);
//   LineRead read = co_await reader.read_line();
//   if (read.kind == LineRead::Kind::kTooLong) ...
//
//   // or, when an over-long line is simply an error:
//   std::optional<std::string> line = co_await reader.read_line_or_throw("request frame");
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace drovar {

// One read: a line (without its line feed), the clean end of the stream, or
// a line over the limit.
struct LineRead {
  enum class Kind { kLine, kEnd, kTooLong };
  Kind kind = Kind::kEnd;
  std::string text;
};

// Where the first line of `buffered` ends, looking no further than a line of
// `max_line_bytes` could reach. `scanned` bytes are already known to hold no
// line feed, so a line that arrives in many small pieces is scanned once.
struct LineScan {
  enum class Status { kLine, kIncomplete, kTooLong };
  Status status = Status::kIncomplete;
  std::size_t line_bytes = 0;  // kLine: the line without its line feed
  std::size_t consumed = 0;    // kLine: line_bytes + 1
};
LineScan scan_line(std::string_view buffered, std::size_t max_line_bytes, std::size_t scanned = 0);

// "<what> exceeds <max> bytes", the error for an over-long line.
Error line_too_long(std::string_view what, std::size_t max_line_bytes);

// Reads lines of at most `max_line_bytes` bytes (line feed excluded) from any
// Asio stream with async_read_some (a TCP socket, a pipe). A last line
// without a line feed still counts as a line. After kTooLong the reader's
// position inside the stream is lost: drop the connection.
//
// With Overlong::kCut an over-long line is not an error but comes back cut to
// the limit (kLine), the rest of it skipped up to its line feed: for a stream
// that must be drained whatever it holds, such as a child's standard error.
enum class Overlong { kStop, kCut };

template <typename Stream>
class LineReader {
 public:
  LineReader(Stream& stream, std::size_t max_line_bytes, Overlong overlong = Overlong::kStop)
      : stream_(stream), max_(max_line_bytes), overlong_(overlong) {}

  // Throws Error with the stream's error text on a read error.
  boost::asio::awaitable<LineRead> read_line() {
    for (;;) {
      if (skipping_) skip_rest_of_line();
      LineScan scan = skipping_ ? LineScan{} : scan_line(buffer_, max_, scanned_);
      switch (scan.status) {
        case LineScan::Status::kLine: {
          LineRead line{LineRead::Kind::kLine, {}};
          if (scan.consumed == buffer_.size()) {
            // Nothing read past the line (the rule for a large one): the
            // buffer itself is handed over rather than a copy of it.
            buffer_.resize(scan.line_bytes);
            line.text = std::exchange(buffer_, {});
          } else {
            line.text = buffer_.substr(0, scan.line_bytes);
            buffer_.erase(0, scan.consumed);
          }
          scanned_ = 0;
          co_return line;
        }
        case LineScan::Status::kTooLong:
          if (overlong_ == Overlong::kCut) {
            LineRead line{LineRead::Kind::kLine, buffer_.substr(0, max_)};
            buffer_.erase(0, max_);
            scanned_ = 0;
            skipping_ = true;
            co_return line;
          }
          co_return LineRead{LineRead::Kind::kTooLong, {}};
        case LineScan::Status::kIncomplete:
          scanned_ = buffer_.size();
          break;
      }
      if (eof_) {
        scanned_ = 0;
        if (buffer_.empty()) co_return LineRead{};
        co_return LineRead{LineRead::Kind::kLine, std::exchange(buffer_, {})};
      }
      // Grow in chunks rather than to the limit at once: a limit of megabytes
      // would otherwise cost a zero-filled buffer of that size for every read.
      std::size_t held = buffer_.size();
      std::size_t room = std::min(kChunkBytes, max_ + 1 - held);
      buffer_.resize(held + room);
      auto [ec, n] = co_await stream_.async_read_some(
          boost::asio::buffer(buffer_.data() + held, room),
          boost::asio::as_tuple(boost::asio::use_awaitable));
      buffer_.resize(held + n);
      if (ec == boost::asio::error::eof) {
        eof_ = true;
      } else if (ec) {
        read_error_ = ec;
        throw Error(ec.message());
      }
    }
  }

  // The next line, or nothing at the end of the stream; an over-long line
  // throws line_too_long(what, limit).
  boost::asio::awaitable<std::optional<std::string>> read_line_or_throw(std::string_view what) {
    LineRead read = co_await read_line();
    if (read.kind == LineRead::Kind::kTooLong) throw line_too_long(what, max_);
    if (read.kind == LineRead::Kind::kEnd) co_return std::nullopt;
    co_return std::move(read.text);
  }

  // Bytes received past the last line returned (a partial line).
  std::size_t pending_bytes() const { return buffer_.size(); }
  // The error of the read that threw, for callers that treat some (a reset
  // connection) differently.
  const boost::system::error_code& read_error() const { return read_error_; }

 private:
  static constexpr std::size_t kChunkBytes = 64 * 1024;

  // Drops what is buffered of a line that was cut, through its line feed.
  void skip_rest_of_line() {
    std::size_t end = buffer_.find('\n');
    if (end == std::string::npos) {
      buffer_.clear();
    } else {
      buffer_.erase(0, end + 1);
      skipping_ = false;
    }
  }

  Stream& stream_;
  const std::size_t max_;
  const Overlong overlong_;
  bool skipping_ = false;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  boost::system::error_code read_error_;
};

}  // namespace drovar

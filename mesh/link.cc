#include "mesh/link.h"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"

namespace drovar::mesh {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr log::Target kLog(log::kMeshTarget);

asio::awaitable<FrameRead> read_whole_frame(tcp::socket& socket) {
  unsigned char header[kFrameHeaderBytes];
  auto [head_error, head_bytes] =
      co_await asio::async_read(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
  if (head_error) {
    co_return FrameRead{
        std::nullopt, head_error == asio::error::eof ? "connection closed" : head_error.message()};
  }
  std::uint32_t length = decode_frame_length(header);
  if (length > kMaxFrameBytes) {
    co_return FrameRead{std::nullopt, "frame of " + std::to_string(length) + " bytes is too large"};
  }
  std::string body(length, '\0');
  auto [body_error, body_bytes] =
      co_await asio::async_read(socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
  if (body_error) co_return FrameRead{std::nullopt, body_error.message()};
  FrameRead read;
  try {
    read.frame = decode_frame_body(body);
  } catch (...) {
    read.error = current_error().render();
  }
  co_return read;
}

}  // namespace

Error unreachable_error(const std::string& address) {
  return Error("node " + address + " unreachable");
}

asio::awaitable<FrameRead> read_frame(tcp::socket& socket, std::chrono::milliseconds limit) {
  asio::steady_timer timer(socket.get_executor(), limit);
  auto raced =
      co_await (read_whole_frame(socket) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    co_return FrameRead{std::nullopt, "no answer within " + std::to_string(limit.count()) + "ms"};
  }
  co_return std::get<0>(std::move(raced));
}

asio::awaitable<std::string> write_frame(tcp::socket& socket, Frame frame,
                                         std::chrono::milliseconds limit) {
  std::string bytes = encode_frame(frame);
  asio::steady_timer timer(socket.get_executor(), limit);
  auto raced = co_await (
      asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) co_return "no progress within " + std::to_string(limit.count()) + "ms";
  auto [ec, written] = std::get<0>(raced);
  co_return ec ? ec.message() : std::string();
}

Link::Link(tcp::socket socket, NodeId peer, std::string peer_address)
    : socket_(std::move(socket)),
      peer_(peer),
      peer_address_(std::move(peer_address)),
      wake_(socket_.get_executor(), 1) {}

void Link::start(FrameFn on_frame, ClosedFn on_closed) {
  on_frame_ = std::move(on_frame);
  on_closed_ = std::move(on_closed);
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), read_loop(), [self](std::exception_ptr escaped) {
    if (escaped) {
      try {
        std::rethrow_exception(escaped);
      } catch (...) {
        kLog.error("mesh connection reader failed",
                   {{"peer", self->peer_address_}, {"error", current_error().render()}});
      }
    }
    self->finish();
  });
  asio::co_spawn(socket_.get_executor(), write_loop(), [self](std::exception_ptr escaped) {
    if (!escaped) return;
    try {
      std::rethrow_exception(escaped);
    } catch (...) {
      kLog.error("mesh connection writer failed",
                 {{"peer", self->peer_address_}, {"error", current_error().render()}});
    }
    self->close();
  });
}

void Link::send(const Frame& frame) {
  std::string bytes = encode_frame(frame);
  {
    std::lock_guard lock(mu_);
    if (!accepting_) return;
    outgoing_.push_back(std::move(bytes));
  }
  wake_.try_send(boost::system::error_code{});
}

void Link::close_after_flush() {
  {
    std::lock_guard lock(mu_);
    accepting_ = false;
    flush_then_end_ = true;
  }
  wake_.try_send(boost::system::error_code{});
}

void Link::close() {
  auto self = shared_from_this();
  asio::post(socket_.get_executor(), [self] {
    boost::system::error_code ignored;
    self->socket_.close(ignored);
  });
}

std::optional<std::uint64_t> Link::add_pending(ReplyFn reply) {
  std::lock_guard lock(mu_);
  if (!accepting_) return std::nullopt;
  std::uint64_t id = next_request_id_++;
  pending_.emplace(id, std::move(reply));
  return id;
}

void Link::drop_pending(std::uint64_t request_id) {
  std::lock_guard lock(mu_);
  pending_.erase(request_id);
}

void Link::complete_pending(const Frame& reply) {
  ReplyFn fn;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(reply.request_id);
    // The asker gave up (or never existed): nobody to tell.
    if (it == pending_.end()) return;
    fn = std::move(it->second);
    pending_.erase(it);
  }
  if (reply.ok) {
    fn(AskOutcome{reply.message, std::nullopt});
  } else {
    fn(AskOutcome{{}, Error(reply.error)});
  }
}

asio::awaitable<void> Link::read_loop() {
  for (;;) {
    FrameRead read = co_await read_whole_frame(socket_);
    if (!read.frame) {
      kLog.debug("mesh connection ended", {{"peer", peer_address_}, {"reason", read.error}});
      co_return;
    }
    if (read.frame->kind == FrameKind::kReply) {
      complete_pending(*read.frame);
      continue;
    }
    try {
      on_frame_(std::move(*read.frame));
    } catch (...) {
      // One bad frame must not tear the connection down with all its asks.
      kLog.error("mesh frame not handled",
                 {{"peer", peer_address_}, {"error", current_error().render()}});
    }
  }
}

asio::awaitable<void> Link::write_loop() {
  for (;;) {
    std::deque<std::string> batch;
    bool ended = false;
    bool half_close = false;
    {
      std::lock_guard lock(mu_);
      ended = ended_;
      batch.swap(outgoing_);
      half_close = batch.empty() && flush_then_end_;
    }
    if (ended) co_return;
    if (!batch.empty()) {
      std::vector<asio::const_buffer> buffers;
      buffers.reserve(batch.size());
      for (const auto& bytes : batch) buffers.push_back(asio::buffer(bytes));
      auto [ec, written] =
          co_await asio::async_write(socket_, buffers, asio::as_tuple(asio::use_awaitable));
      if (ec) {
        // The reader sees the closed socket and ends the link.
        boost::system::error_code ignored;
        socket_.close(ignored);
        co_return;
      }
      continue;
    }
    if (half_close) {
      // The peer answers our kLeave by closing; the reader then ends the link.
      boost::system::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

void Link::finish() {
  std::map<std::uint64_t, ReplyFn> pending;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    accepting_ = false;
    pending.swap(pending_);
    outgoing_.clear();
  }
  boost::system::error_code ignored;
  socket_.close(ignored);
  wake_.try_send(boost::system::error_code{});
  for (auto& [id, reply] : pending) reply(AskOutcome{{}, unreachable_error(peer_address_)});
  closed_.cancel();
  ClosedFn on_closed = std::move(on_closed_);
  on_closed_ = nullptr;
  on_frame_ = nullptr;
  if (on_closed) on_closed();
}

}  // namespace drovar::mesh

// The one connection between this node and another member, after the opening
// handshake: a writer that sends queued frames in order, a reader that hands
// each arriving frame on, and the asks this node has waiting on that member.
//
// Everything that touches the socket runs on the socket's strand; send, close
// and the pending-ask calls may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/cancel_token.h"
#include "mesh/actor_cell.h"
#include "mesh/ids.h"
#include "mesh/wire.h"

namespace drovar::mesh {

// The error every ask waiting on an unreachable member gets.
Error unreachable_error(const std::string& address);

// One frame read during a handshake, or why there is none.
struct FrameRead {
  std::optional<Frame> frame;
  std::string error;
};

// Reads one whole frame, giving up after `limit`. Never throws.
boost::asio::awaitable<FrameRead> read_frame(boost::asio::ip::tcp::socket& socket,
                                             std::chrono::milliseconds limit);

// Writes one frame, giving up after `limit`. Returns the failure, "" on success.
boost::asio::awaitable<std::string> write_frame(boost::asio::ip::tcp::socket& socket, Frame frame,
                                                std::chrono::milliseconds limit);

class Link : public std::enable_shared_from_this<Link> {
 public:
  // Every frame but kReply, on the link's strand, in arrival order.
  using FrameFn = std::function<void(Frame frame)>;
  // Once, after the connection ended for whatever reason.
  using ClosedFn = std::function<void()>;

  Link(boost::asio::ip::tcp::socket socket, NodeId peer, std::string peer_address);

  NodeId peer() const { return peer_; }
  const std::string& peer_address() const { return peer_address_; }

  // Starts the reader and the writer.
  void start(FrameFn on_frame, ClosedFn on_closed);

  // Queues a frame behind the ones already queued; dropped once closing.
  void send(const Frame& frame);

  // Sends what is queued, then half-closes and waits for the peer to close
  // (it does on a kLeave). close() ends it at once.
  void close_after_flush();
  void close();

  // Cancelled once the connection has ended and every pending ask failed.
  const CancelToken& closed() const { return closed_; }

  // Registers an ask waiting on the peer and returns its request id; nothing
  // when the link is already closed. `reply` is called once: with the peer's
  // reply, or with the unreachable error when the link ends first.
  std::optional<std::uint64_t> add_pending(ReplyFn reply);
  // Withdraws an ask whose asker gave up; a later reply is dropped.
  void drop_pending(std::uint64_t request_id);

 private:
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> write_loop();
  void complete_pending(const Frame& reply);
  void finish();

  boost::asio::ip::tcp::socket socket_;
  const NodeId peer_;
  const std::string peer_address_;
  FrameFn on_frame_;
  ClosedFn on_closed_;
  CancelToken closed_;
  // Wakes the writer; see ActorCell for why a one-slot channel.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;

  std::mutex mu_;
  std::deque<std::string> outgoing_;
  bool accepting_ = true;  // sends and new pending asks are taken
  bool flush_then_end_ = false;
  bool ended_ = false;
  std::uint64_t next_request_id_ = 1;
  std::map<std::uint64_t, ReplyFn> pending_;
};

}  // namespace drovar::mesh

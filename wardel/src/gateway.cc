#include "wardel/src/gateway.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <list>
#include <set>

#include "base/clock.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "wardel/src/http_head.h"
#include "wardel/src/loop_guard.h"
#include "wardel/src/output_capture.h"
#include "wardel/src/token_bucket.h"

namespace drovar::wardel {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Target kLog("tressel_wardel::gateway");
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadReadChunk = 4096;
// Most bytes one step of a relay moves. On loopback a quarter of this moved
// a tenth less, and four times this no more.
constexpr std::size_t kRelayBuffer = 1 << 20;
// The status endpoint answers small requests only.
constexpr std::size_t kAdminMaxHead = 8192;
constexpr std::chrono::seconds kAdminTimeout{5};
// How long, and how much, a refused client's remaining input is read.
constexpr std::chrono::seconds kRefusalDrain{2};
constexpr std::size_t kRefusalDrainBytes = 1 << 20;

// "30 s", or "250 ms" for a limit that is not whole seconds.
std::string shown(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// One client connection and the exchange it carries.
struct Connection {
  enum class Phase { kHead, kConnect, kRelay };

  Connection(tcp::socket socket, GatewayLimits limits)
      : limits(limits),
        client(std::move(socket)),
        upstream(client.get_executor()),
        resolver(client.get_executor()),
        watchdog(client.get_executor()),
        pause(client.get_executor()) {}

  // Moves the deadline: `limit` from now.
  void arm(Phase next, std::chrono::milliseconds limit) {
    phase = next;
    moved_at = asio::steady_timer::clock_type::now();
    watchdog.expires_after(limit);
  }
  // Notes that the relay moved. Only the time is kept: moving the timer here
  // would wake the watchdog twice for every step of a busy relay, so the
  // watchdog moves its own deadline when it fires instead.
  void touch() { moved_at = asio::steady_timer::clock_type::now(); }
  // When the current phase times out: the armed deadline, or `idle` after the
  // relay last moved.
  asio::steady_timer::time_point deadline() const {
    if (phase != Phase::kRelay) return watchdog.expiry();
    return std::max(watchdog.expiry(), moved_at + limits.idle);
  }
  void close_upstream() {
    boost::system::error_code ignored;
    resolver.cancel();
    upstream.close(ignored);
  }
  void close_all() {
    boost::system::error_code ignored;
    close_upstream();
    client.close(ignored);
    pause.cancel();
  }

  GatewayLimits limits;
  tcp::socket client;
  tcp::socket upstream;
  tcp::resolver resolver;
  asio::steady_timer watchdog;
  asio::steady_timer pause;  // a throttled write waits on it
  Phase phase = Phase::kHead;
  asio::steady_timer::time_point moved_at;
  bool finished = false;
  bool timed_out = false;
  // Still sending its head: in the gateway's pending list at this position.
  bool pending = true;
  std::list<Connection*>::iterator pending_position;
  asio::steady_timer::time_point accepted_at = asio::steady_timer::clock_type::now();
  // Its head carried the credential: only such connections are recorded.
  bool authenticated = false;

  // The exchange record.
  std::uint64_t started_at_ms = unix_millis_now();
  std::string method;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<int> status;
  std::uint64_t bytes_up = 0;    // client → target
  std::uint64_t bytes_down = 0;  // target → client
  std::optional<std::string> request_head;
  std::optional<std::string> response_head;
  std::optional<std::string> error;
};

// The buffer of one relay direction, mapped apart from the heap: its pages
// become resident only as reads fill them (a throttled or quiet direction
// touches little of it), and all of them go back to the system when the
// direction ends rather than staying in the allocator's free lists after a
// burst of connections.
class RelayBuffer {
 public:
  RelayBuffer() {
    void* p = ::mmap(nullptr, kRelayBuffer, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~RelayBuffer() {
    if (data_) ::munmap(data_, kRelayBuffer);
  }
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  // kRelayBuffer bytes; null when the mapping failed (errno says why).
  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
};

// Credentials must not end up in a workspace that outlives the Run.
std::string redacted_head(std::string_view head) {
  std::string out;
  while (!head.empty()) {
    auto lf = head.find('\n');
    std::string_view line = head.substr(0, lf == std::string_view::npos ? head.size() : lf + 1);
    head.remove_prefix(line.size());
    auto colon = line.find(':');
    std::string name(line.substr(0, colon == std::string_view::npos ? 0 : colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "authorization" || name == "proxy-authorization") {
      out += std::string(line.substr(0, colon + 1)) + " [redacted]\r\n";
    } else {
      out += line;
    }
  }
  return out;
}

class GatewayImpl : public Gateway, public std::enable_shared_from_this<GatewayImpl> {
 public:
  GatewayImpl(const asio::any_io_executor& ex, GatewayConfig config, Warnings& warnings)
      : ex_(ex),
        config_(std::move(config)),
        warnings_(warnings),
        proxy_(ex),
        admin_(ex),
        room_(ex),
        credential_("run:" + uuid_v4_simple()),
        authorization_(basic_proxy_authorization(credential_)),
        local_addresses_(local_interface_addresses()) {}

  ~GatewayImpl() override {
    if (exchanges_fd_ >= 0) ::close(exchanges_fd_);
  }

  void open() {
    bind(proxy_, config_.listen, "gateway listen ");
    if (config_.admin_listen) bind(admin_, *config_.admin_listen, "gateway admin listen ");
    if (config_.exchanges_file) {
      exchanges_fd_ =
          ::open(config_.exchanges_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (exchanges_fd_ < 0) {
        warnings_.add("gateway: open " + config_.exchanges_file->string() + ": " +
                      std::strerror(errno) + "; exchanges are not recorded");
      }
    }
    auto self = shared_from_this();
    asio::co_spawn(ex_, accept_loop(self), asio::detached);
    if (admin_.is_open()) asio::co_spawn(ex_, admin_loop(self), asio::detached);
  }

  std::string proxy_url() const override {
    tcp::endpoint ep = proxy_endpoint_;
    std::string host =
        ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    return "http://" + host + ":" + std::to_string(ep.port());
  }

  std::string client_proxy_url() const override {
    return "http://" + credential_ + "@" + proxy_url().substr(std::string_view("http://").size());
  }

  std::string proxy_authorization() const override { return authorization_; }

  void set_rate(std::uint64_t bytes_per_second) override {
    auto now = TokenBucket::Clock::now();
    up_.set_rate(bytes_per_second, now);
    down_.set_rate(bytes_per_second, now);
  }

  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    boost::system::error_code ignored;
    proxy_.close(ignored);
    admin_.close(ignored);
    room_.cancel();
    for (const auto& c : live_) {
      if (!c->error) c->error = "the Run ended while the exchange was open";
      c->close_all();
    }
  }

  OrderedJson status() const override {
    return OrderedJson{
        {"mode", "capture"},
        {"level", config_.level},
        {"proxy_url", proxy_url()},
        {"bytes_per_second", up_.rate() == 0 ? OrderedJson(nullptr) : OrderedJson(up_.rate())},
        {"exchanges", exchanges_},
        {"open_connections", live_.size()},
        {"refused_connections", refused_},
        {"unauthenticated_connections", unauthenticated_},
        {"bytes_up", bytes_up_},
        {"bytes_down", bytes_down_},
    };
  }

 private:
  void bind(tcp::acceptor& acceptor, const std::string& text, const std::string& what) {
    with_context(what + text, [&] {
      ListenAddress address = parse_listen_address(text);
      tcp::endpoint ep(asio::ip::make_address(address.host), address.port);
      // Error codes rather than exceptions: their text names the step alone,
      // without the library's source location.
      boost::system::error_code ec;
      const char* step = "open";
      acceptor.open(ep.protocol(), ec);
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec && (step = "bind")) acceptor.bind(ep, ec);
      if (!ec && (step = "listen")) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec) throw Error(std::string(step) + ": " + ec.message());
      ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    });
    if (&acceptor == &proxy_) proxy_endpoint_ = proxy_.local_endpoint();
    if (&acceptor == &admin_) admin_endpoint_ = admin_.local_endpoint();
  }

  // Takes a connection off the pending list once it is past its head (or
  // ends), and lets the accept loop know there is room.
  void leave_pending(Connection& c) {
    if (!c.pending) return;
    pending_.erase(c.pending_position);
    c.pending = false;
    room_.cancel();
  }

  // Makes room for one more connection still sending its head: the one that
  // has waited longest gives way once it has waited past the grace. Nothing
  // when there is room now, else when to look again.
  std::optional<asio::steady_timer::time_point> make_pending_room() {
    if (pending_.size() < kGatewayMaxPending) return std::nullopt;
    Connection& oldest = *pending_.front();
    auto due = oldest.accepted_at + kGatewayEvictionGrace;
    if (asio::steady_timer::clock_type::now() < due) return due;
    if (!oldest.error) oldest.error = "gave way to newer connections before its head was complete";
    oldest.close_all();
    leave_pending(oldest);
    return std::nullopt;
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<GatewayImpl> self) {
    for (;;) {
      if (auto due = self->make_pending_room()) {
        self->room_.expires_at(*due);
        co_await self->room_.async_wait(kNoThrow);
        if (self->stopped_) co_return;
        continue;
      }
      auto [ec, socket] = co_await self->proxy_.async_accept(kNoThrow);
      if (self->stopped_) co_return;
      if (ec) {
        // Out of descriptors, most likely: wait a moment instead of spinning.
        if (ec == asio::error::operation_aborted) co_return;
        kLog.debug("gateway accept failed", {{"error", ec.message()}});
        asio::steady_timer pause(self->ex_, std::chrono::milliseconds(50));
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
      if (self->live_.size() - self->pending_.size() >= kGatewayMaxConnections) {
        ++self->refused_;
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto c = std::make_shared<Connection>(std::move(socket), self->config_.limits);
      c->pending_position = self->pending_.insert(self->pending_.end(), c.get());
      self->live_.insert(c);
      asio::co_spawn(self->ex_, watch(c), asio::detached);
      asio::co_spawn(self->ex_, self->serve(c), [self, c](std::exception_ptr failure) {
        if (failure) {
          try {
            std::rethrow_exception(failure);
          } catch (...) {
            c->error = "gateway: " + current_error().render();
          }
        }
        self->finish(*c);
        self->live_.erase(c);
      });
    }
  }

  // Closes what the current phase waits on once its deadline passes, for as
  // long as the connection lives: a connect that timed out is followed by a
  // refusal, which has a deadline of its own.
  static asio::awaitable<void> watch(std::shared_ptr<Connection> c) {
    while (!c->finished) {
      co_await c->watchdog.async_wait(kNoThrow);
      if (c->finished) co_return;
      if (auto deadline = c->deadline(); deadline > asio::steady_timer::clock_type::now()) {
        c->watchdog.expires_at(deadline);  // armed anew, or the relay moved since
        continue;
      }
      c->timed_out = true;
      c->watchdog.expires_at(asio::steady_timer::time_point::max());
      if (c->phase == Connection::Phase::kConnect) {
        c->close_upstream();
      } else {
        c->close_all();
      }
    }
  }

  void finish(Connection& c) {
    c.finished = true;
    c.watchdog.cancel();
    c.close_all();
    leave_pending(c);
    bytes_up_ += c.bytes_up;
    bytes_down_ += c.bytes_down;
    // Only the Run's own requests are its exchanges: what others send
    // without the credential is counted, never written to the workspace.
    if (!c.authenticated) {
      if (!c.method.empty() || c.error) ++unauthenticated_;
      return;
    }
    ++exchanges_;
    record(c);
  }

  void record(const Connection& c) {
    if (exchanges_fd_ < 0) return;
    auto text = [](const std::optional<std::string>& s) {
      return s ? OrderedJson(to_valid_utf8(*s)) : OrderedJson(nullptr);
    };
    OrderedJson line{
        {"method", to_valid_utf8(c.method)},
        {"host", text(c.host)},
        {"port", c.port ? OrderedJson(*c.port) : OrderedJson(nullptr)},
        {"status", c.status ? OrderedJson(*c.status) : OrderedJson(nullptr)},
        {"bytes_up", c.bytes_up},
        {"bytes_down", c.bytes_down},
        {"started_at_unix_ms", c.started_at_ms},
        {"finished_at_unix_ms", unix_millis_now()},
    };
    if (config_.level == kLevelDialogue) {
      if (c.request_head) line["request_head"] = to_valid_utf8(redacted_head(*c.request_head));
      if (c.response_head) line["response_head"] = to_valid_utf8(*c.response_head);
    }
    if (c.error) line["error"] = to_valid_utf8(*c.error);
    std::string bytes = to_compact(line) + "\n";
    // One write per line on an O_APPEND descriptor: a line is never split.
    if (::write(exchanges_fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) &&
        !record_failed_) {
      record_failed_ = true;
      warnings_.add("gateway: recording exchanges failed: " + std::string(std::strerror(errno)));
    }
  }

  // Answers the client itself and ends the exchange.
  static asio::awaitable<void> refuse(Connection& c, int status, std::string reason) {
    c.status = status;
    c.error = reason;
    std::string response = error_response(status, reason);
    c.arm(Connection::Phase::kHead, c.limits.head);
    auto [ec, n] = co_await asio::async_write(c.client, asio::buffer(response), kNoThrow);
    c.bytes_down += n;
    boost::system::error_code ignored;
    c.client.shutdown(tcp::socket::shutdown_send, ignored);
    // Closing with unread input would reset the connection, and the client
    // could lose the answer; what it still sends is read and dropped for a
    // short while first.
    c.arm(Connection::Phase::kHead, kRefusalDrain);
    std::array<char, kHeadReadChunk> sink;
    for (std::size_t drained = 0; drained < kRefusalDrainBytes;) {
      auto [rec, got] = co_await c.client.async_read_some(asio::buffer(sink), kNoThrow);
      if (rec) break;
      drained += got;
    }
  }

  // Reads the request head. False (after answering, where that helps) when
  // there is none to act on.
  static asio::awaitable<bool> read_head(Connection& c, std::string& buffer, std::size_t& end) {
    std::array<char, kHeadReadChunk> chunk;
    for (;;) {
      if (auto found = head_end(buffer)) {
        end = *found;
        if (end <= kMaxHeadBytes) co_return true;
      }
      if (buffer.size() > kMaxHeadBytes) {
        c.method = "?";
        co_await refuse(c, 431, "request head exceeds " + std::to_string(kMaxHeadBytes) + " bytes");
        co_return false;
      }
      auto [ec, n] = co_await c.client.async_read_some(asio::buffer(chunk), kNoThrow);
      buffer.append(chunk.data(), n);
      if (ec) {
        if (!buffer.empty()) {
          c.method = "?";
          if (!c.error) {
            c.error = c.timed_out ? "no complete request head within " + shown(c.limits.head)
                                  : "client closed before its request head ended";
          }
        }
        co_return false;
      }
    }
  }

  bool targets_itself(const tcp::endpoint& ep) const {
    for (const tcp::endpoint& own : {proxy_endpoint_, admin_endpoint_}) {
      if (lands_on(ep, own, local_addresses_)) return true;
    }
    return false;
  }

  // Resolves and connects to the target; answers the client on failure.
  asio::awaitable<bool> connect_target(Connection& c, const ProxyTarget& target) {
    c.arm(Connection::Phase::kConnect, c.limits.connect);
    auto [rec, results] =
        co_await c.resolver.async_resolve(target.host, std::to_string(target.port), kNoThrow);
    if (rec) {
      co_await refuse(c, c.timed_out ? 504 : 502,
                      c.timed_out ? "resolving " + target.host + " timed out"
                                  : "cannot resolve " + target.host + ": " + rec.message());
      co_return false;
    }
    for (const auto& entry : results) {
      if (targets_itself(entry.endpoint())) {
        co_await refuse(c, 400, "the gateway does not proxy to itself");
        co_return false;
      }
    }
    auto [cec, ep] = co_await asio::async_connect(c.upstream, results, kNoThrow);
    if (cec) {
      std::string where = target.host + ":" + std::to_string(target.port);
      co_await refuse(c, c.timed_out ? 504 : 502,
                      c.timed_out ? "connecting to " + where + " timed out"
                                  : "cannot connect to " + where + ": " + cec.message());
      co_return false;
    }
    ::fcntl(c.upstream.native_handle(), F_SETFD, FD_CLOEXEC);
    c.upstream.set_option(tcp::no_delay(true));
    c.arm(Connection::Phase::kRelay, c.limits.idle);
    co_return true;
  }

  // Waits out the bucket's verdict for `bytes`.
  asio::awaitable<void> throttle(TokenBucket& bucket, std::size_t bytes, Connection& c) {
    auto wait = bucket.take(bytes, TokenBucket::Clock::now());
    if (wait.count() == 0) co_return;
    c.pause.expires_after(wait);
    c.touch();
    co_await c.pause.async_wait(kNoThrow);
    c.touch();
  }

  // Writes `bytes` to `to` under `bucket`; false when the write failed.
  asio::awaitable<bool> send(tcp::socket& to, std::string_view bytes, TokenBucket& bucket,
                             Connection& c, std::uint64_t& counter) {
    while (!bytes.empty()) {
      std::size_t step = std::min(bytes.size(), bucket.read_size());
      co_await throttle(bucket, step, c);
      if (!to.is_open()) co_return false;
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(bytes.data(), step), kNoThrow);
      counter += n;
      c.touch();
      if (ec) co_return false;
      bytes.remove_prefix(step);
    }
    co_return true;
  }

  // How a relay direction ended: the end of `from` is passed on as a half
  // close; anything else ends the whole connection.
  static void end_direction(Connection& c, tcp::socket& to, boost::system::error_code ec) {
    if (ec == asio::error::eof) {
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    if (!c.error && c.timed_out) {
      c.error = "idle for " + shown(c.limits.idle);
    } else if (!c.error && ec != asio::error::operation_aborted &&
               ec != asio::error::bad_descriptor) {
      c.error = "connection broke: " + ec.message();
    }
    c.close_all();
  }

  // Copies `from` to `to` until the end of `from`. With `sniff`, the start of
  // the stream is read in small steps and kept until the response head is
  // complete (or too long to be one); the rest moves in bulk.
  asio::awaitable<void> pump(Connection& c, tcp::socket& from, tcp::socket& to, TokenBucket& bucket,
                             std::uint64_t& counter, std::string* sniff) {
    std::vector<char> buffer;
    while (sniff != nullptr && !c.response_head && sniff->size() < kMaxHeadBytes) {
      buffer.resize(kHeadReadChunk);
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
      if (n > 0) {
        c.touch();
        std::string_view bytes(buffer.data(), n);
        sniff->append(bytes.substr(0, kMaxHeadBytes - sniff->size()));
        if (auto end = head_end(*sniff)) {
          c.response_head = sniff->substr(0, *end);
          c.status = response_status(*sniff);
        }
        if (!co_await send(to, bytes, bucket, c, counter)) {
          c.close_all();
          co_return;
        }
      }
      if (ec) {
        end_direction(c, to, ec);
        co_return;
      }
    }
    co_await copy_all(c, from, to, bucket, counter);
  }

  // The bulk of a relay: read what `from` holds (at most what the bucket lets
  // one step take), wait out the bucket, write it all to `to`, and again.
  // Through a buffer in this process rather than splice(2) through a pipe:
  // the copy costs a memcpy here, yet on loopback it moved a fifth more
  // (bench/gateway_throughput.py runs a bare relay of each kind), most likely
  // because the client then receives segments of its own instead of
  // fragments of pages the target's connection handed over.
  asio::awaitable<void> copy_all(Connection& c, tcp::socket& from, tcp::socket& to,
                                 TokenBucket& bucket, std::uint64_t& counter) {
    RelayBuffer buffer;
    if (!buffer.data()) {
      c.error = std::string("gateway: relay buffer: ") + std::strerror(errno);
      c.close_all();
      co_return;
    }
    boost::system::error_code ignored;
    from.native_non_blocking(true, ignored);
    to.native_non_blocking(true, ignored);
    for (;;) {
      if (!from.is_open() || !to.is_open()) co_return c.close_all();
      ssize_t n = ::recv(from.native_handle(), buffer.data(),
                         std::min(kRelayBuffer, bucket.read_size()), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kNoThrow);
        if (ec) co_return end_direction(c, to, ec);
        continue;
      }
      if (n <= 0) {
        co_return end_direction(
            c, to,
            n == 0 ? boost::system::error_code(asio::error::eof)
                   : boost::system::error_code(errno, asio::error::get_system_category()));
      }
      c.touch();
      co_await throttle(bucket, static_cast<std::size_t>(n), c);
      for (ssize_t done = 0; done < n;) {
        if (!to.is_open()) co_return c.close_all();
        ssize_t m = ::send(to.native_handle(), buffer.data() + done,
                           static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) {
          auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kNoThrow);
          if (ec) co_return c.close_all();
          continue;
        }
        if (m <= 0) co_return c.close_all();
        done += m;
        counter += static_cast<std::uint64_t>(m);
        c.touch();
      }
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> keep) {
    Connection& c = *keep;
    c.arm(Connection::Phase::kHead, c.limits.head);
    std::string buffer;
    std::size_t end = 0;
    if (!co_await read_head(c, buffer, end)) co_return;

    auto parsed = parse_request_head(std::string_view(buffer).substr(0, end));
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
      c.method = "?";
      co_await refuse(c, refusal->status, refusal->reason);
      co_return;
    }
    RequestHead& request = std::get<RequestHead>(parsed);
    c.method = request.method;
    if (!proxy_authorized(request, authorization_)) {
      co_await refuse(c, 407, "the gateway needs the credential of the Run's proxy URL");
      co_return;
    }
    c.authenticated = true;
    leave_pending(c);
    auto target_or = proxy_target(request);
    if (auto* refusal = std::get_if<Refusal>(&target_or)) {
      co_await refuse(c, refusal->status, refusal->reason);
      co_return;
    }
    ProxyTarget& target = std::get<ProxyTarget>(target_or);
    c.host = target.host;
    c.port = target.port;
    if (!target.tunnel) c.request_head = buffer.substr(0, end);
    if (!co_await connect_target(c, target)) co_return;

    std::string_view early(buffer);
    early.remove_prefix(end);  // bytes the client sent after its head
    std::string response_start;
    if (target.tunnel) {
      constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(c.client, asio::buffer(kEstablished), kNoThrow);
      if (ec) co_return;
      c.status = 200;
      if (!co_await send(c.upstream, early, up_, c, c.bytes_up)) co_return;
      co_await (pump(c, c.client, c.upstream, up_, c.bytes_up, nullptr) &&
                pump(c, c.upstream, c.client, down_, c.bytes_down, nullptr));
      co_return;
    }
    std::string head = upstream_request_head(request, target);
    if (!co_await send(c.upstream, head, up_, c, c.bytes_up) ||
        !co_await send(c.upstream, early, up_, c, c.bytes_up)) {
      c.error = "the target closed before taking the request";
      co_await refuse(c, 502, *c.error);
      co_return;
    }
    co_await (pump(c, c.client, c.upstream, up_, c.bytes_up, nullptr) &&
              relay_response(c, response_start));
  }

  // The answer of a plain request; the exchange is over when the target
  // closes, so the client's side is closed too.
  asio::awaitable<void> relay_response(Connection& c, std::string& sniff) {
    co_await pump(c, c.upstream, c.client, down_, c.bytes_down, &sniff);
    if (!c.status && c.bytes_down == 0 && !c.error) {
      c.error = "the target closed without an answer";
      co_await refuse(c, 502, *c.error);
    }
    c.close_all();
  }

  static asio::awaitable<void> admin_loop(std::shared_ptr<GatewayImpl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->admin_.async_accept(kNoThrow);
      if (self->stopped_ || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        asio::steady_timer pause(self->ex_, std::chrono::milliseconds(50));
        co_await pause.async_wait(kNoThrow);
        continue;
      }
      if (self->admin_live_ >= kGatewayMaxAdminConnections) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      ++self->admin_live_;
      asio::co_spawn(self->ex_, answer_admin(self, std::move(socket)),
                     [self](std::exception_ptr) { --self->admin_live_; });
    }
  }

  static asio::awaitable<void> answer_admin(std::shared_ptr<GatewayImpl> self, tcp::socket socket) {
    // Shared with the time limit's handler, which may run after this frame ended.
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    asio::steady_timer limit(self->ex_, kAdminTimeout);
    limit.async_wait([s](boost::system::error_code ec) {
      boost::system::error_code ignored;
      if (!ec) s->close(ignored);
    });
    std::string buffer;
    std::array<char, 1024> chunk;
    std::optional<std::size_t> end;
    while (!(end = head_end(buffer)) && buffer.size() <= kAdminMaxHead) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(chunk), kNoThrow);
      buffer.append(chunk.data(), n);
      if (ec) break;
    }
    co_await asio::async_write(*s, asio::buffer(self->admin_response(buffer, end)), kNoThrow);
    limit.cancel();
    boost::system::error_code ignored;
    s->shutdown(tcp::socket::shutdown_send, ignored);
  }

  std::string admin_response(const std::string& buffer, std::optional<std::size_t> end) const {
    if (!end) {
      return error_response(buffer.size() > kAdminMaxHead ? 431 : 400, "incomplete request");
    }
    auto parsed = parse_request_head(std::string_view(buffer).substr(0, *end));
    if (auto* refusal = std::get_if<Refusal>(&parsed)) {
      return error_response(refusal->status, refusal->reason);
    }
    const RequestHead& request = std::get<RequestHead>(parsed);
    if (request.method != "GET") return error_response(405, "only GET is served");
    if (request.target != "/status" && request.target != "/") {
      return error_response(404, "GET /status for the gateway's counters");
    }
    std::string body = to_compact(status()) + "\n";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  asio::any_io_executor ex_;
  GatewayConfig config_;
  Warnings& warnings_;
  tcp::acceptor proxy_;
  tcp::acceptor admin_;
  tcp::endpoint proxy_endpoint_;
  tcp::endpoint admin_endpoint_;
  asio::steady_timer room_;  // the accept loop waits on it for pending room
  const std::string credential_;
  const std::string authorization_;
  const std::vector<asio::ip::address> local_addresses_;
  std::list<Connection*> pending_;  // still sending their head, oldest first
  std::size_t admin_live_ = 0;
  int exchanges_fd_ = -1;
  bool record_failed_ = false;
  bool stopped_ = false;
  TokenBucket up_;
  TokenBucket down_;
  std::set<std::shared_ptr<Connection>> live_;
  std::uint64_t exchanges_ = 0;
  std::uint64_t refused_ = 0;
  std::uint64_t unauthenticated_ = 0;
  std::uint64_t bytes_up_ = 0;
  std::uint64_t bytes_down_ = 0;
};

}  // namespace

ListenAddress parse_listen_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) throw Error("expected HOST:PORT");
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = parse_decimal_u64(text.substr(colon + 1));
  if (!port || *port > 65535) throw Error("expected HOST:PORT with a port of 0-65535");
  boost::system::error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (ec) throw Error("expected a numeric IP address as HOST, got " + std::string(host));
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(*port)};
}

std::shared_ptr<Gateway> Gateway::start(const asio::any_io_executor& ex, GatewayConfig config,
                                        Warnings& warnings) {
  auto gateway = std::make_shared<GatewayImpl>(ex, std::move(config), warnings);
  gateway->open();
  return gateway;
}

}  // namespace drovar::wardel

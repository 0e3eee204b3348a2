#include "wardel/src/gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <random>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "wardel/src/http_head.h"

namespace drovar::wardel {
namespace {
namespace asio = boost::asio;

using std::chrono::milliseconds;

// A blocking client socket connected to 127.0.0.1:port, reads limited to 20 s
// so that a connection the gateway fails to close fails the test instead of
// hanging it. A small `receive_buffer` makes the gateway's writes to it stall.
int connect_to(std::uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void send_text(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the gateway sends until it closes; "<timeout>" when it does not.
std::string read_until_closed(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n == 0) return got;
    if (n < 0) return got + "<timeout>";
    got.append(buffer, n);
  }
}

// `size` bytes that show any byte moved, lost or repeated.
std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& b : bytes) b = static_cast<char>(generator());
  return bytes;
}

// Sends all of `bytes`, then half-closes.
void send_all_and_end(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

// A loopback listener standing in for a target; its port is set in `port`.
// Connections wait in the kernel's backlog until the test accepts them.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Asks the gateway on `fd` for a tunnel to `target_port` and reads its
// answer, which must be the tunnel's opening and nothing more.
void open_tunnel(int fd, std::uint16_t target_port, const std::string& authorization) {
  send_text(fd, "CONNECT 127.0.0.1:" + std::to_string(target_port) +
                    " HTTP/1.1\r\nProxy-Authorization: " + authorization + "\r\n\r\n");
  constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  std::string answer(kEstablished.size(), '\0');
  ASSERT_EQ(::recv(fd, answer.data(), answer.size(), MSG_WAITALL),
            static_cast<ssize_t>(answer.size()));
  ASSERT_EQ(answer, kEstablished);
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GatewayConfig config;
    config.listen = "127.0.0.1:0";
    config.exchanges_file = dir_.path() / "exchanges.ndjson";
    config.limits = limits_;
    gateway_ = Gateway::start(io_.get_executor(), config, warnings_);
    port_ = static_cast<std::uint16_t>(std::stoi(gateway_->proxy_url().substr(17)));
    thread_ = std::thread([this] { io_.run(); });
  }

  // Stops the gateway and returns its exchange records.
  std::vector<OrderedJson> stop() {
    asio::post(io_, [this] { gateway_->stop(); });
    thread_.join();
    std::vector<OrderedJson> records;
    std::string text = read_file(dir_.path() / "exchanges.ndjson");
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      records.push_back(parse_ordered_json(text.substr(start, end - start)));
    }
    return records;
  }

  void TearDown() override {
    if (thread_.joinable()) stop();
  }

  GatewayLimits limits_{milliseconds(300), milliseconds(300), milliseconds(300)};
  // The header line that authenticates a request.
  std::string auth() const {
    return "Proxy-Authorization: " + gateway_->proxy_authorization() + "\r\n";
  }

  TempDir dir_ = TempDir::create("tressel-gateway-test-");
  asio::io_context io_;
  Warnings warnings_;
  std::shared_ptr<Gateway> gateway_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(GatewayTest, ClientThatStallsInItsHeadIsDropped) {
  int fd = connect_to(port_);
  send_text(fd, "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: x\r\n" + auth());
  EXPECT_EQ(read_until_closed(fd), "");
  ::close(fd);
  // Its head never showed the credential: counted, not recorded.
  EXPECT_TRUE(stop().empty());
  EXPECT_EQ(gateway_->status()["unauthenticated_connections"], 1);
}

TEST_F(GatewayTest, RequestsWithoutTheCredentialGet407AndAreNeitherProxiedNorRecorded) {
  std::uint16_t target_port = 0;
  int listener = listen_on_loopback(target_port);
  std::string target = "127.0.0.1:" + std::to_string(target_port);
  std::string right = gateway_->proxy_authorization();
  const std::vector<std::string> heads = {
      "CONNECT " + target + " HTTP/1.1\r\n\r\n",
      "GET http://" + target + "/ HTTP/1.1\r\n\r\n",
      "CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: Basic cnVuOmd1ZXNz\r\n\r\n",
      "CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: Bearer " + right.substr(6) +
          "\r\n\r\n",
      "CONNECT " + target + " HTTP/1.1\r\nAuthorization: " + right + "\r\n\r\n",
      "CONNECT " + target + " HTTP/1.1\r\nProxy-Authorization: " + right + "x\r\n\r\n",
  };
  for (const std::string& head : heads) {
    int fd = connect_to(port_);
    send_text(fd, head);
    std::string answer = read_until_closed(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 407 Proxy Authentication Required\r\n", 0), 0u) << head;
    EXPECT_NE(answer.find("Proxy-Authenticate: Basic"), std::string::npos) << answer;
    ::close(fd);
  }
  // The scheme in any case, the credential exact: proxied.
  int fd = connect_to(port_);
  send_text(fd, "CONNECT " + target + " HTTP/1.1\r\nproxy-authorization: bASIC " + right.substr(6) +
                    "\r\n\r\n");
  char got[12] = {};
  EXPECT_EQ(::recv(fd, got, sizeof got, MSG_WAITALL), 12);
  EXPECT_EQ(std::string(got, 12), "HTTP/1.1 200");
  ::close(fd);
  int accepted = ::accept(listener, nullptr, nullptr);  // the one tunnel, nothing before it
  EXPECT_GE(accepted, 0);
  ::close(accepted);
  ::close(listener);
  auto records = stop();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], 200);
  EXPECT_EQ(gateway_->status()["unauthenticated_connections"], heads.size());
}

TEST_F(GatewayTest, EverySpellingOfTheGatewayItselfIsRefused) {
  std::string port = std::to_string(port_);
  for (std::string host : {"127.0.0.1", "0.0.0.0", "[::ffff:127.0.0.1]", "[::]", "0", "localhost",
                           "[::ffff:0.0.0.0]", "127.1"}) {
    int fd = connect_to(port_);
    send_text(fd, "CONNECT " + host + ":" + port + " HTTP/1.1\r\n" + auth() + "\r\n");
    std::string answer = read_until_closed(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << host << ": " << answer;
    EXPECT_NE(answer.find("does not proxy to itself"), std::string::npos) << host << ": " << answer;
    ::close(fd);
  }
}

class LongHeadLimitTest : public GatewayTest {
 protected:
  LongHeadLimitTest() { limits_.head = std::chrono::seconds(30); }
};

TEST_F(LongHeadLimitTest, SlowClientsPastTheCapDoNotCrowdOutTheRun) {
  std::uint16_t target_port = 0;
  int listener = listen_on_loopback(target_port);
  // More connections than the gateway serves at once, each with half a head
  // and far from its time limit.
  std::vector<int> slow;
  for (std::size_t i = 0; i < 600; ++i) {
    slow.push_back(connect_to(port_));
    send_text(slow.back(), "GET http://127.0.0.1:9/ HTTP/1.1\r\n");
  }
  // Then the Run's own request: through well before the slow ones time out.
  auto started = std::chrono::steady_clock::now();
  int fd = connect_to(port_);
  ASSERT_NO_FATAL_FAILURE(open_tunnel(fd, target_port, gateway_->proxy_authorization()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(5000));
  ::close(fd);
  for (int s : slow) ::close(s);
  ::close(listener);
}

TEST_F(GatewayTest, SilentTunnelIsClosedAfterTheIdleLimit) {
  // A target that accepts (in the kernel's backlog) and never says anything.
  std::uint16_t target_port = 0;
  int target = listen_on_loopback(target_port);

  int fd = connect_to(port_);
  send_text(fd,
            "CONNECT 127.0.0.1:" + std::to_string(target_port) + " HTTP/1.1\r\n" + auth() + "\r\n");
  EXPECT_EQ(read_until_closed(fd), "HTTP/1.1 200 Connection Established\r\n\r\n");
  ::close(fd);
  ::close(target);
  auto records = stop();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["method"], "CONNECT");
  EXPECT_EQ(records[0]["status"], 200);
  EXPECT_EQ(records[0]["error"], "idle for 300 ms");
}

TEST_F(GatewayTest, TunnelThatKeepsMovingOutlivesTheIdleLimit) {
  std::uint16_t target_port = 0;
  int listener = listen_on_loopback(target_port);
  int fd = connect_to(port_);
  ASSERT_NO_FATAL_FAILURE(open_tunnel(fd, target_port, gateway_->proxy_authorization()));
  int target = ::accept(listener, nullptr, nullptr);
  // A byte every 100 ms for four times the 300 ms idle limit: never idle for
  // long, so the tunnel must stay open throughout.
  constexpr int kBytes = 12;
  for (int i = 0; i < kBytes; ++i) {
    send_text(fd, "x");
    char got = 0;
    ASSERT_EQ(::recv(target, &got, 1, 0), 1) << "after " << i << " bytes";
    std::this_thread::sleep_for(milliseconds(100));
  }
  ::close(fd);
  ::close(target);
  ::close(listener);
  auto records = stop();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["bytes_up"], kBytes);
  EXPECT_NE(records[0].value("error", ""), "idle for 300 ms");
}

TEST_F(GatewayTest, TunnelCarriesEveryByteBothWaysAndPassesEachEndOn) {
  std::uint16_t target_port = 0;
  int listener = listen_on_loopback(target_port);
  // Several relay steps each way, into a client that takes little at a time,
  // so that writes stop part way through a step and resume.
  const std::string up = random_bytes(3 << 20, 1);
  const std::string down = random_bytes(5 << 20, 2);
  int fd = connect_to(port_, 16384);
  ASSERT_NO_FATAL_FAILURE(open_tunnel(fd, target_port, gateway_->proxy_authorization()));
  int target = ::accept(listener, nullptr, nullptr);
  timeval limit{20, 0};
  ::setsockopt(target, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  auto client_sends = std::async(std::launch::async, [&] { send_all_and_end(fd, up); });
  auto target_sends = std::async(std::launch::async, [&] { send_all_and_end(target, down); });
  auto target_got = std::async(std::launch::async, [&] { return read_until_closed(target); });
  std::string client_got = read_until_closed(fd);
  client_sends.get();
  target_sends.get();
  // Each end saw the other's half close as its end of stream, after every byte.
  EXPECT_TRUE(client_got == down) << client_got.size() << " of " << down.size() << " bytes";
  std::string got_up = target_got.get();
  EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size() << " bytes";
  ::close(fd);
  ::close(target);
  ::close(listener);
  auto records = stop();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["bytes_up"], up.size());
  EXPECT_EQ(records[0]["bytes_down"], down.size());
}

TEST_F(GatewayTest, RefusedClientReadsTheAnswerEvenWhileStillSending) {
  int fd = connect_to(port_);
  // More head than the gateway takes, then silence: the answer must arrive,
  // not a reset.
  send_text(fd, "GET http://127.0.0.1:9/ HTTP/1.1\r\nX-Big: " + std::string(kMaxHeadBytes, 'a'));
  std::string answer = read_until_closed(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << answer;
  ::close(fd);
  EXPECT_TRUE(stop().empty());
}

}  // namespace
}  // namespace drovar::wardel

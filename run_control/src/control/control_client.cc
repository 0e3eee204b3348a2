#include "control/control_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "base/line_reader.h"

namespace drovar {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A store that closes a connection while its process still runs may answer
// the next one; one whose process has exited never will.
constexpr std::string_view kClosedWhileRunning =
    "Annalet control process closed stdout (status: none)";

boost::system::error_code errno_code(int error) {
  return {error, boost::system::system_category()};
}

std::string frame_limit_text() { return std::to_string(kControlMaxFrameBytes); }

template <typename T>
T take(ControlResponse response) {
  return std::get<T>(std::move(response));
}

}  // namespace

std::string describe_exit_status(const std::optional<ExitStatus>& status) {
  if (!status) return "none";
  if (status->signal != 0) return "signal: " + std::to_string(status->signal);
  return "exit status: " + std::to_string(status->code);
}

bool control_error_is_retryable(const Error& error) {
  // The phrases the request procedure below gives to the steps of its
  // connection; a decode or protocol failure has other ones and is final.
  static constexpr std::string_view kTransportSteps[] = {
      "connect Annalet control endpoint ", "configure Annalet control socket",
      "write Annalet request", "read Annalet response"};
  for (const std::string& phrase : error.chain()) {
    for (std::string_view step : kTransportSteps) {
      if (std::string_view(phrase).starts_with(step)) return true;
    }
  }
  const std::string& text = error.render();
  if (text.starts_with(kClosedWhileRunning)) return true;
  return text.starts_with("Annalet: ") &&
         text.find("the request may be sent again") != std::string::npos;
}

AnnaletControlClient::AnnaletControlClient(tcp::endpoint endpoint, std::string auth_token,
                                           std::shared_ptr<ControlProcessStatus> process)
    : endpoint_(std::move(endpoint)),
      auth_token_(std::move(auth_token)),
      process_(std::move(process)) {}

asio::awaitable<boost::system::error_code> AnnaletControlClient::connect_and_write(
    tcp::socket& socket, std::string_view frame) {
  boost::system::error_code ec;
  socket.open(endpoint_.protocol(), ec);
  if (ec) co_return ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) throw Error(ec.message()).with_context("configure Annalet control socket");

  // The store is on loopback, where the handshake is usually over by the time
  // connect() returns: the frame then goes out at once, without waiting in
  // the reactor first for the connection and then for the write. Every
  // request pays for those waits, and a commit's caller waits for them.
  const int fd = socket.native_handle();
  bool connected = ::connect(fd, endpoint_.data(), static_cast<socklen_t>(endpoint_.size())) == 0;
  if (!connected && errno != EINPROGRESS && errno != EINTR) co_return errno_code(errno);
  std::size_t sent = 0;
  ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  if (n >= 0) {
    sent = static_cast<std::size_t>(n);
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    // Before the first byte is taken, a failure is the connection's.
    if (!connected) co_return errno_code(errno);
    throw Error(errno_code(errno).message()).with_context("write Annalet request");
  } else if (!connected) {
    // Still connecting: wait for the outcome, then write as usual.
    auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_write,
                                                asio::as_tuple(asio::use_awaitable));
    if (wait_ec) co_return wait_ec;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) co_return errno_code(error);
  }
  if (sent < frame.size()) {
    auto [write_ec, written] = co_await asio::async_write(
        socket, asio::buffer(frame.substr(sent)), asio::as_tuple(asio::use_awaitable));
    if (write_ec) throw Error(write_ec.message()).with_context("write Annalet request");
  }
  co_return boost::system::error_code();
}

Error AnnaletControlClient::closed_error() {
  std::optional<ExitStatus> status;
  if (process_) {
    status = with_context("inspect Annalet process", [&] { return process_->exit_status(); });
  }
  return Error("Annalet control process closed stdout (status: " + describe_exit_status(status) +
               ")");
}

asio::awaitable<ControlResponse> AnnaletControlClient::exchange_any(ControlRequest request) {
  // 1. The id: the first request of a client is 1.
  std::uint64_t request_id = next_request_id_.fetch_add(1);

  // 2. The frame, refused before anything is sent when it is too long.
  std::string frame = with_context("encode Annalet request", [&] {
    return encode_request_envelope(request_id, auth_token_, request);
  });
  if (frame.size() > kControlMaxFrameBytes) {
    throw Error("Annalet request frame exceeds " + frame_limit_text() + " bytes");
  }
  frame.push_back('\n');

  // 3. to 5. A connection of its own, without Nagle's delay, and the whole
  // frame handed to the kernel, which is all a flush could add.
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  if (auto connect_ec = co_await connect_and_write(socket, frame)) {
    // A store whose process has exited will never answer: say so, rather
    // than a refused connection that a caller would try again.
    if (process_ &&
        with_context("inspect Annalet process", [&] { return process_->exit_status(); })) {
      throw closed_error();
    }
    throw Error(connect_ec.message())
        .with_context("connect Annalet control endpoint " + endpoint_.address().to_string() + ":" +
                      std::to_string(endpoint_.port()));
  }

  // 6. One line. The answer cannot be there yet: wait until something is,
  // rather than try a read that would find nothing.
  co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
  LineReader<tcp::socket> reader(socket, kControlMaxFrameBytes);
  LineRead read;
  std::optional<Error> read_failure;
  try {
    read = co_await reader.read_line();
  } catch (...) {
    read_failure = current_error();
  }
  if (read_failure) {
    // A store that dies resets the connections it had not answered yet: for
    // the caller that is the same as closing them.
    if (reader.read_error() == asio::error::connection_reset && reader.pending_bytes() == 0) {
      throw closed_error();
    }
    throw read_failure->with_context("read Annalet response");
  }
  if (read.kind == LineRead::Kind::kEnd) throw closed_error();
  if (read.kind == LineRead::Kind::kTooLong) {
    throw Error("Annalet response frame exceeds " + frame_limit_text() + " bytes");
  }
  // The connection is done with. Closing it costs the kernel a good part of
  // a round trip's work, which the caller's answer need not wait for: it is
  // closed once the caller has the answer and next yields.
  asio::post(executor, [done = std::move(socket)]() mutable {
    boost::system::error_code ignored;
    done.close(ignored);
  });

  // 7. to 10.
  ResponseEnvelope envelope = with_context("decode Annalet response",
                                           [&] { return decode_response_envelope(read.text); });
  if (envelope.version != kControlProtocolVersion) {
    throw Error("unsupported Annalet control version " + std::to_string(envelope.version));
  }
  if (envelope.request_id != request_id) {
    throw Error("Annalet response id mismatch: expected " + std::to_string(request_id) +
                ", got " + std::to_string(envelope.request_id));
  }
  if (const auto* error = std::get_if<ErrorResponse>(&envelope.response)) {
    throw Error("Annalet: " + error->message);
  }
  co_return std::move(envelope.response);
}

asio::awaitable<ControlResponse> AnnaletControlClient::exchange(ControlRequest request) {
  const char* expected = expected_response_type(request);
  std::string operation = request_type_name(request);
  ControlResponse response = co_await exchange_any(std::move(request));
  // 11. The type the operation expects.
  if (response_type_name(response) != std::string_view(expected)) {
    throw Error("unexpected Annalet response to " + operation + ": " +
                to_compact(to_json(response)));
  }
  co_return response;
}

asio::awaitable<void> AnnaletControlClient::handshake() {
  ControlResponse response = co_await exchange_any(PingRequest{});
  if (!std::holds_alternative<PongResponse>(response)) {
    throw Error("unexpected Annalet handshake response: " + to_compact(to_json(response)));
  }
}

asio::awaitable<LeaseAcquireOutcome> AnnaletControlClient::acquire_lease(
    std::string run_id, std::optional<std::string> task_id, std::string owner,
    std::uint64_t ttl_ms) {
  auto r = co_await exchange(AcquireLeaseRequest{std::move(run_id), std::move(task_id),
                                                 std::move(owner), ttl_ms});
  co_return take<LeaseAcquireResponse>(std::move(r)).outcome;
}

asio::awaitable<LeaseAcquireOutcome> AnnaletControlClient::takeover_lease(
    std::string run_id, std::optional<std::string> task_id, std::string owner,
    std::uint64_t ttl_ms) {
  auto r = co_await exchange(TakeoverLeaseRequest{std::move(run_id), std::move(task_id),
                                                  std::move(owner), ttl_ms});
  co_return take<LeaseAcquireResponse>(std::move(r)).outcome;
}

asio::awaitable<bool> AnnaletControlClient::bind_attempt(std::string run_id, std::uint64_t epoch,
                                                         std::string attempt_id) {
  auto r = co_await exchange(BindAttemptRequest{std::move(run_id), epoch, std::move(attempt_id)});
  co_return take<BooleanResponse>(std::move(r)).value;
}

asio::awaitable<bool> AnnaletControlClient::renew_lease(std::string run_id, std::uint64_t epoch,
                                                        std::string owner, std::uint64_t ttl_ms) {
  auto r = co_await exchange(RenewLeaseRequest{std::move(run_id), epoch, std::move(owner), ttl_ms});
  co_return take<BooleanResponse>(std::move(r)).value;
}

asio::awaitable<CommitRunOutcome> AnnaletControlClient::commit_run(RunCommit commit) {
  auto r = co_await exchange(CommitRunRequest{std::move(commit)});
  co_return take<CommitRunResponse>(std::move(r)).outcome;
}

asio::awaitable<std::optional<RunControlRecord>> AnnaletControlClient::get_run(std::string run_id) {
  auto r = co_await exchange(GetRunRequest{std::move(run_id)});
  co_return take<RunResponse>(std::move(r)).run;
}

asio::awaitable<std::vector<RunControlRecord>> AnnaletControlClient::list_runs() {
  auto r = co_await exchange(ListRunsRequest{});
  co_return take<RunsResponse>(std::move(r)).runs;
}

asio::awaitable<std::vector<RunControlRecord>> RunControl::list_runs_page(std::string after,
                                                                          std::uint64_t limit) {
  std::vector<RunControlRecord> all = co_await list_runs();
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.run_id < b.run_id; });
  std::vector<RunControlRecord> page;
  for (auto& run : all) {
    if (page.size() >= limit) break;
    if (run.run_id > after) page.push_back(std::move(run));
  }
  co_return page;
}

asio::awaitable<std::vector<RunControlRecord>> AnnaletControlClient::list_runs_page(
    std::string after, std::uint64_t limit) {
  auto r = co_await exchange(ListRunsRequest{std::move(after), limit});
  co_return take<RunsResponse>(std::move(r)).runs;
}

asio::awaitable<std::optional<AttemptRecord>> AnnaletControlClient::get_attempt(
    std::string run_id) {
  auto r = co_await exchange(GetAttemptRequest{std::move(run_id)});
  co_return take<AttemptResponse>(std::move(r)).attempt;
}

asio::awaitable<bool> AnnaletControlClient::publish_attempt_active(std::string run_id,
                                                                   std::string attempt_id,
                                                                   std::uint64_t lease_epoch,
                                                                   std::uint64_t ttl_ms) {
  auto r = co_await exchange(
      PublishAttemptActiveRequest{std::move(run_id), std::move(attempt_id), lease_epoch, ttl_ms});
  co_return take<BooleanResponse>(std::move(r)).value;
}

asio::awaitable<bool> AnnaletControlClient::heartbeat_attempt(std::string run_id,
                                                              std::string attempt_id,
                                                              std::uint64_t lease_epoch,
                                                              std::uint64_t ttl_ms) {
  auto r = co_await exchange(
      HeartbeatAttemptRequest{std::move(run_id), std::move(attempt_id), lease_epoch, ttl_ms});
  co_return take<BooleanResponse>(std::move(r)).value;
}

asio::awaitable<bool> AnnaletControlClient::publish_attempt_terminal(std::string run_id,
                                                                     std::string attempt_id,
                                                                     std::uint64_t lease_epoch,
                                                                     OrderedJson result) {
  auto r = co_await exchange(PublishAttemptTerminalRequest{std::move(run_id), std::move(attempt_id),
                                                           lease_epoch, std::move(result)});
  co_return take<BooleanResponse>(std::move(r)).value;
}

asio::awaitable<TrajectoryAppendResponse> AnnaletControlClient::append_trajectory(
    TrajectoryAppendRequest request) {
  auto r = co_await exchange(AppendTrajectoryRequest{std::move(request)});
  co_return take<TrajectoryAppendedResponse>(std::move(r)).appended;
}

}  // namespace drovar

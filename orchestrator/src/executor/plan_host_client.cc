#include "executor/plan_host_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/temp_owner.h"
#include "base/text.h"
#include "run/run_spec.h"

namespace drovar {
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr log::Target kLog("tressel_drovar::executor");

// A request is one task (its text may be escaped further by the client's
// encoder) with the token and worker id; anything larger is not one of ours.
constexpr std::size_t kMaxRequestBytes = kMaxTaskBytes + kMaxTaskBytes / 8;
// The token line: 32 hex digits and a line feed, with room to spare.
constexpr std::size_t kMaxTokenLineBytes = 128;
// A relay client sends its token right after connecting.
constexpr auto kTokenLineLimit = std::chrono::seconds(10);
// Connections still to show their token, per slot. A slot has one Run at a
// time, so only strangers ever fill this.
constexpr std::size_t kMaxPendingConnections = 16;
// After a failed accept (descriptors exhausted) the listener stays readable;
// the pause keeps the loop from spinning until one is free again.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);


void write_token_file(const std::filesystem::path& path, const std::string& token) {
  with_context("write Drovar relay token " + path.string(), [&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(std::strerror(errno));
    std::string text = token + "\n";
    ssize_t n = ::write(fd, text.data(), text.size());
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) throw Error(n < 0 ? std::strerror(err) : "short write");
  });
}

// Compares without stopping at the first difference, so the time taken says
// nothing about how much of a guess was right.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return diff == 0;
}

}  // namespace

std::size_t ascii_escaped_size(std::string_view compact_utf8) {
  std::size_t size = compact_utf8.size();
  for (unsigned char c : compact_utf8) {
    // Each lead byte starts one character: two UTF-8 bytes become six, three
    // become six, four become twelve (a surrogate pair).
    if (c >= 0xF0) {
      size += 8;
    } else if (c >= 0xE0) {
      size += 3;
    } else if (c >= 0xC0) {
      size += 4;
    }
  }
  return size;
}

std::string relay_reply_line(const std::string& result_text) {
  std::string line;
  line.reserve(result_text.size() + 12);
  line += "{\"result\":";
  line += result_text;
  line += "}\n";
  return line;
}

asio::awaitable<void> sweep_dead_scratch() {
  BlockingPool pool(1);
  std::size_t removed = 0;
  try {
    removed = co_await pool.run([] { return sweep_dead_owners_dirs("tressel-"); });
  } catch (...) {
    // Only leftovers stay where they are: never a reason to stop a start.
    kLog.debug("sweep scratch directories", {{"error", current_error().render()}});
  }
  if (removed > 0) {
    kLog.info("removed scratch directories of drovar processes that are gone",
              {{"count", removed}});
  }
}

std::filesystem::path relay_token_file(const std::filesystem::path& scratch_dir) {
  return scratch_dir / "relay-token";
}

struct PlanHostClient::PendingConnection {
  explicit PendingConnection(const asio::strand<asio::any_io_executor>& strand)
      : deadline(strand, kTokenLineLimit) {}
  asio::steady_timer deadline;  // fires early when the connection must give way
  bool listed = true;           // still in pending_
  bool evicted = false;
};

std::shared_ptr<PlanHostClient> PlanHostClient::start(const asio::any_io_executor& ex,
                                                      PlanHostSettings settings,
                                                      OrderedJson context, std::string worker_id,
                                                      std::uint64_t max_result_bytes) {
  auto scratch = TempDir::create("tressel-drovar-worker-");
  std::shared_ptr<PlanHostClient> client(new PlanHostClient(
      ex, std::move(scratch), std::move(settings), std::move(context), std::move(worker_id)));
  client->max_result_bytes_ = max_result_bytes;
  asio::co_spawn(client->strand_, client->accept_loop(),
                 log::log_escaped(kLog, "Drovar plan-host relay task failed"));
  return client;
}

PlanHostClient::PlanHostClient(const asio::any_io_executor& ex, TempDir scratch,
                               PlanHostSettings settings, OrderedJson context,
                               std::string worker_id)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      scratch_(std::move(scratch)),
      worker_id_(worker_id),
      token_(uuid_v4_simple()),
      acceptor_(strand_),
      host_(ex, std::move(settings), std::move(context), std::move(worker_id), cancel_,
            scratch_.path() / "modules") {
  write_token_file(relay_token_file(scratch_.path()), token_);
  with_context("bind Drovar plan-host relay", [&] {
    tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(loopback.protocol());
    acceptor_.bind(loopback);
    acceptor_.listen();
  });
  auto bound = acceptor_.local_endpoint();
  endpoint_ = bound.address().to_string() + ":" + std::to_string(bound.port());
}

PlanHostClient::~PlanHostClient() { cancel_.cancel(); }

asio::awaitable<void> PlanHostClient::accept_loop() {
  // Holding a reference keeps the listener alive while the loop runs; the
  // loop ends with the slot's token.
  auto self = shared_from_this();
  // The accept reports its failure as a value: a raced operation that throws
  // never wins the race, which would leave the loop stuck until cancellation.
  auto accept = [this]() -> asio::awaitable<std::pair<boost::system::error_code, tcp::socket>> {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    co_return std::make_pair(ec, std::move(socket));
  };
  while (!cancel_.is_cancelled()) {
    auto next = co_await (accept() || cancel_.wait());
    if (next.index() == 1) break;
    auto [ec, socket] = std::move(std::get<0>(next));
    if (ec) {
      // A failed accept (descriptor exhaustion, an aborted handshake) costs one
      // connection, never the relay.
      kLog.debug("accept Drovar plan-host relay connection", {{"error", ec.message()}});
      asio::steady_timer pause(strand_, kAcceptRetryPause);
      boost::system::error_code ignored;
      co_await (pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored)) ||
                cancel_.wait());
      continue;
    }
    asio::co_spawn(strand_, handle_connection(std::move(socket)),
                   log::log_escaped(kLog, "Drovar plan-host relay task failed"));
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> PlanHostClient::authenticate(tcp::socket& socket, std::string& buffer) {
  auto pending = std::make_shared<PendingConnection>(strand_);
  if (pending_.size() >= kMaxPendingConnections) {
    // The oldest has had the longest to speak; a real Run speaks at once.
    auto& oldest = *pending_.front();
    oldest.listed = false;
    oldest.evicted = true;
    oldest.deadline.cancel();
    pending_.pop_front();
  }
  pending_.push_back(pending);
  auto position = std::prev(pending_.end());

  using ReadOutcome = std::pair<boost::system::error_code, std::size_t>;
  auto read_token = [&]() -> asio::awaitable<ReadOutcome> {
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer, kMaxTokenLineBytes), '\n',
        asio::redirect_error(asio::use_awaitable, ec));
    co_return ReadOutcome{ec, n};
  };
  // The timer reports its end as a value: a raced branch that throws never wins.
  auto expire = [&]() -> asio::awaitable<void> {
    boost::system::error_code ignored;
    co_await pending->deadline.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  auto raced = co_await (read_token() || expire());
  if (pending->listed) pending_.erase(position);

  if (raced.index() == 1) {
    throw Error(pending->evicted ? "plan-host client gave way to newer connections"
                                 : "plan-host client sent no token in time");
  }
  auto [ec, n] = std::get<0>(raced);
  if (ec == asio::error::not_found) throw Error("plan-host token line too long");
  if (ec) throw Error("plan-host client closed before request");
  std::string_view line(buffer.data(), n - 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!same_secret(line, token_)) throw Error("plan-host authentication failed");
  buffer.erase(0, n);
}

asio::awaitable<void> PlanHostClient::handle_connection(tcp::socket socket) {
  auto self = shared_from_this();
  std::optional<Error> failure;
  try {
    std::string buffer;
    co_await authenticate(socket, buffer);
    boost::system::error_code ec;
    std::size_t n = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer, kMaxRequestBytes), '\n',
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::not_found) throw Error("plan-host request too large");
    if (ec && n == 0) throw Error("plan-host client closed before request");
    std::string_view line = trim_space(std::string_view(buffer.data(), n));
    // The request is taken apart without decoding the task's arguments: they
    // go on to the host as the text they came as.
    JsonMemberTexts request =
        with_context("decode plan-host request", [&] { return json_member_texts(line); });
    auto member = [&](std::string_view key) -> std::optional<std::string_view> {
      for (const auto& [k, v] : request) {
        if (k == key) return v;
      }
      return std::nullopt;
    };
    auto token = member("token");
    OrderedJson token_value = token ? parse_ordered_json(*token) : OrderedJson();
    if (!token_value.is_string() || !same_secret(token_value.get<std::string>(), token_)) {
      throw Error("plan-host authentication failed");
    }
    auto task_text = member("task");
    if (!task_text) throw Error("decode plan-host request: missing field `task`");
    std::string text;
    TaskExpr task = with_context("decode plan-host request", [&] {
      if (auto header_task = task_without_args(*task_text)) {
        // The task's text, cut out of the buffer in place.
        std::size_t begin = task_text->data() - buffer.data();
        buffer.erase(begin + task_text->size());
        buffer.erase(0, begin);
        text = std::move(buffer);
        return std::move(*header_task);
      }
      return task_from_plan_item(parse_ordered_json(*task_text));
    });
    std::string().swap(buffer);
    std::string task_id = task.id;
    TaskResult result = co_await host_.execute(std::move(task), std::move(text));
    // Encoded once: the size check counts the printed form from this text.
    std::string result_text = to_compact(result.to_json());
    if (std::size_t size = ascii_escaped_size(result_text) + 1; size > max_result_bytes_) {
      // The Run would capture only the head of it, an unreadable result:
      // say instead what went wrong. (A line whose printing differs from
      // ours by a few bytes at the edge is caught when the Run is mapped.)
      std::string error = result_too_large_message(size, max_result_bytes_);
      result = TaskResult::failure(task_id, error, error, result.worker, result.started_at,
                                   ErrorKind::kExecute, false);
      result_text = to_compact(result.to_json());
    }
    std::string reply = relay_reply_line(result_text);
    std::string().swap(result_text);
    co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
    socket.shutdown(tcp::socket::shutdown_send, ec);
  } catch (...) {
    failure = current_error();
  }
  if (failure) kLog.debug("Drovar plan-host relay ended", {{"error", failure->render()}});
}

asio::awaitable<void> PlanHostClient::shutdown() {
  cancel_.cancel();
  co_await host_.shutdown();
}

}  // namespace drovar

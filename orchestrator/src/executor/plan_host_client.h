// Everything a worker slot needs to run tasks through its plan host: the
// slot's scratch directory, the loopback relay that Runs connect back to, the
// relay token that authenticates them, and the plan host itself.
//
// The relay protocol: a Run's relay client sends the relay token alone on a
// short first line, then one JSON line {"token", "task", "worker_id"}; the
// relay answers one line {"result": TaskResult} and closes. A connection with
// a wrong token is closed without a reply.
//
// The relay listens on loopback, where every local user can connect. So the
// token never appears on a command line (Runs read it from a file only the
// slot's owner can read), nothing larger than the token line is read before
// the token matched, the token line must come within a few seconds, and only
// a bounded number of connections may wait to show it: the oldest waiting one
// gives way to a new one, so a flood of silent connections costs the relay
// neither descriptors nor memory and cannot keep a real Run out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <filesystem>
#include <list>
#include <memory>
#include <string>

#include "base/cancel_token.h"
#include "base/fs.h"
#include "base/json.h"
#include "executor/plan_host.h"
#include "executor/run_execution.h"
#include "executor/run_mapping.h"

namespace drovar {

// The size of `compact_utf8`, compact JSON text in valid UTF-8, once every
// character outside ASCII is written as a \uXXXX escape (a pair of them
// beyond the Basic Multilingual Plane): the size of the line the relay client
// prints for it, without the line feed. Counted, not encoded.
std::size_t ascii_escaped_size(std::string_view compact_utf8);

// The relay's reply line for a result whose compact JSON text is
// `result_text`: {"result":…} and a line feed.
std::string relay_reply_line(const std::string& result_text);

// Removes the temporary directories ("tressel-…": slot scratch directories
// with their task files, plan module directories, Wardel control
// directories) that drovar processes killed before they could clean up left
// behind; only those of owners that are gone (see base/temp_owner.h). The
// scan and the removals run on a thread of their own, never on the runtime's.
boost::asio::awaitable<void> sweep_dead_scratch();

// The file in a slot's scratch directory that holds its relay token, readable
// by the slot's owner only; the relay client of every Run reads it.
std::filesystem::path relay_token_file(const std::filesystem::path& scratch_dir);

class PlanHostClient : public std::enable_shared_from_this<PlanHostClient> {
 public:
  // Creates the scratch directory ("tressel-drovar-worker-", the owner's tag
  // and six random characters; see base/temp_owner.h) with the relay token
  // file, binds the relay on 127.0.0.1:0 ("bind Drovar plan-host relay") and
  // starts accepting.
  // The plan host process itself starts with the first task. A result whose
  // printed line would pass `max_result_bytes` (what the Run captures of it)
  // is replaced by the failure that says so.
  static std::shared_ptr<PlanHostClient> start(
      const boost::asio::any_io_executor& ex, PlanHostSettings settings, OrderedJson context,
      std::string worker_id, std::uint64_t max_result_bytes = kDefaultMaxResultBytes);
  ~PlanHostClient();

  const std::string& relay_endpoint() const { return endpoint_; }  // "127.0.0.1:PORT"
  const std::string& relay_token() const { return token_; }
  const std::filesystem::path& scratch_dir() const { return scratch_.path(); }
  const std::string& worker_id() const { return worker_id_; }

  // Runs one task in the plan host directly (the relay handler's work).
  boost::asio::awaitable<TaskResult> execute(TaskExpr task) { return host_.execute(std::move(task)); }

  // Starts the plan host if none runs (see PlanHost::prestart).
  void prestart_host() { host_.prestart(); }

  // Ends the plan host in the middle of `task_id`, if it is running it now
  // (see PlanHost::abandon).
  void abandon_task(const std::string& task_id) { host_.abandon(task_id); }

  // The plan host's process id; 0 while none runs. Safe from any thread.
  pid_t host_pid() const { return host_.pid(); }
  // Ends the plan host between tasks (see PlanHost::discard).
  boost::asio::awaitable<void> discard_host() { return host_.discard(); }

  // Stops the relay (a request in flight kills the host), then shuts the plan
  // host down so teardown_worker runs. Errors are logged, never raised.
  boost::asio::awaitable<void> shutdown();

 private:
  PlanHostClient(const boost::asio::any_io_executor& ex, TempDir scratch, PlanHostSettings settings,
                 OrderedJson context, std::string worker_id);

  struct PendingConnection;

  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket);
  // Reads the token line into `buffer` (bytes after it stay there) within the
  // time limit, while the connection counts as pending; throws Error unless
  // the token matches.
  boost::asio::awaitable<void> authenticate(boost::asio::ip::tcp::socket& socket,
                                            std::string& buffer);

  boost::asio::any_io_executor ex_;
  // Held while the slot lives, so its Runs share one pool for their files.
  std::shared_ptr<BlockingPool> run_files_ = run_file_pool();
  // The accept loop and every connection run here, so the pending list needs
  // no lock and a connection can be told to give way from the accept side.
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::list<std::shared_ptr<PendingConnection>> pending_;
  TempDir scratch_;
  std::string worker_id_;
  std::uint64_t max_result_bytes_ = kDefaultMaxResultBytes;
  std::string token_;
  CancelToken cancel_;  // the slot's own: not derived from the job token
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string endpoint_;
  PlanHost host_;
};

}  // namespace drovar

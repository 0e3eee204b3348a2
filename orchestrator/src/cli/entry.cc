#include "cli/entry.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/error.h"
#include "base/log.h"
#include "cli/args.h"
#include "cli/dispatch.h"

namespace drovar {
namespace {
namespace asio = boost::asio;

// One io_context run by one thread per core. Stopping it abandons whatever
// background tasks are still waiting (the interrupt watcher, for one): they end
// with the command.
class Runtime {
 public:
  explicit Runtime(unsigned threads) : work_(asio::make_work_guard(io_)) {
    try {
      for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    } catch (...) {
      shut_down();
      throw;
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shut_down(); }

  // Runs `command` on the pool and blocks the calling thread until it ends;
  // rethrows its failure.
  int run_to_completion(asio::awaitable<int> command) {
    // On a strand: the command races waits against time limits and the job
    // token, and such races are only safe on a serialised executor.
    return asio::co_spawn(asio::make_strand(io_), std::move(command), asio::use_future).get();
  }

 private:
  void shut_down() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// A standard stream started closed (`>&-`) would be the next descriptor the
// program opens: results would then go into a socket or a file. Each closed
// one gets the null device opened read-only, so a write to it still fails
// (EBADF, as for the closed descriptor) and the run reports it instead.
void occupy_closed_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// A task's arguments and results pass through here as large blocks, each
// freed once it has moved on. The allocator's default raises its threshold for
// mapping blocks on its own after each such free, after which blocks of up to
// 32 MiB come from the heap and stay with the process when freed: a fixed
// threshold gives every block of 1 MiB or more back the moment it is freed.
void return_large_blocks_when_freed() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

unsigned runtime_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

bool wants_verbose(const Cli& cli) {
  const auto* run = std::get_if<DrovarArgs>(&cli.command);
  return run != nullptr && run->verbose;
}

}  // namespace

int drovar_main(int argc, char** argv) {
  occupy_closed_standard_streams();
  return_large_blocks_when_freed();
  // The runtime comes first: when it cannot be built nothing else may run.
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>(runtime_threads());
  } catch (...) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", current_error().render().c_str());
    return 1;
  }

  // Help, version and usage errors are answered here, before logging exists.
  ParseOutcome parsed = parse_command_line(argc, argv);
  if (const auto* exit_now = std::get_if<ExitNow>(&parsed)) return exit_now->status;
  const Cli& cli = std::get<Cli>(parsed);

  log::init_logging(wants_verbose(cli));

  // A reader that went away (a closed pipe on stdout, a dead child's stdin)
  // must surface as a write error, not kill the orchestrator. Children get the
  // default disposition back when they are spawned.
  std::signal(SIGPIPE, SIG_IGN);

  int status = 1;
  try {
    status = runtime->run_to_completion(dispatch_command(cli));
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "error: %s\n", current_error().render().c_str());
    status = 1;
  }
  runtime.reset();
  std::fflush(stdout);
  return status;
}

}  // namespace drovar

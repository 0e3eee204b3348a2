#include "job_control/interrupt_watcher.h"

#include <csignal>
#include <exception>
#include <memory>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "base/log.h"

namespace drovar {
namespace {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr log::Target kCli("tressel_drovar::cli");

// Said with the warning, so that the user knows what the interrupt does to
// the work: the running tasks are cancelled, not killed, and nothing new starts.
constexpr const char* kWhatIsCancelled = "(running tasks end as cancelled, no new task starts)";

const char* signal_name(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "signal";
  }
}

asio::awaitable<void> watch(std::unique_ptr<asio::signal_set> signals, JobToken job,
                            CancelToken stop, CancelToken finished,
                            std::shared_ptr<std::atomic<int>> received) {
  // Tells stop() the handlers are gone, however this task ends.
  struct MarkFinished {
    CancelToken token;
    ~MarkFinished() { token.cancel(); }
  } mark{finished};

  auto outcome = co_await (signals->async_wait(asio::as_tuple(asio::use_awaitable)) || stop.wait());
  // Released before reporting, so the next Ctrl-C already meets the default
  // disposition and ends a run that does not wind down.
  signals.reset();
  if (outcome.index() != 0) co_return;  // stopped, or the job was cancelled elsewhere
  auto [ec, signo] = std::get<0>(outcome);
  if (ec) co_return;
  received->store(signo);
  // A terminal's Ctrl-C and a scheduler's SIGTERM read differently in a log.
  const std::string who = signo == SIGINT ? "Ctrl-C" : signal_name(signo);
  kCli.warn(who + ": cancelling job " + kWhatIsCancelled, {{"signal", signal_name(signo)}});
  job.cancel();
}

}  // namespace

InterruptWatcher InterruptWatcher::start(const asio::any_io_executor& executor,
                                         JobToken job_token) {
  auto tokens = std::make_unique<Tokens>(Tokens{job_token.child(), CancelToken()});
  // One strand for the signal set and the race, since neither the set nor the
  // race's branches may be touched from two pool threads at once.
  auto strand = asio::make_strand(executor);
  std::unique_ptr<asio::signal_set> signals;
  try {
    signals = std::make_unique<asio::signal_set>(strand, SIGINT, SIGTERM);
  } catch (...) {
    kCli.warn("interrupt watcher unavailable; Ctrl-C will not cancel the job gracefully",
              {{"error", current_error().render()}});
    tokens->finished.cancel();
    return InterruptWatcher(std::move(tokens));
  }
  asio::co_spawn(strand,
                 watch(std::move(signals), std::move(job_token), tokens->stop, tokens->finished,
                       tokens->received),
                 [](std::exception_ptr escaped) {
                   if (!escaped) return;
                   try {
                     std::rethrow_exception(escaped);
                   } catch (...) {
                     kCli.error("interrupt watcher failed", {{"error", current_error().render()}});
                   }
                 });
  return InterruptWatcher(std::move(tokens));
}

InterruptWatcher::~InterruptWatcher() {
  if (tokens_) tokens_->stop.cancel();
}

std::optional<std::string> InterruptWatcher::received_signal() const {
  if (!tokens_) return std::nullopt;
  int signo = tokens_->received->load();
  if (signo == 0) return std::nullopt;
  return signal_name(signo);
}

asio::awaitable<void> InterruptWatcher::stop() {
  if (!tokens_) co_return;
  // Copies, so the wait survives the watcher being moved meanwhile.
  Tokens tokens = *tokens_;
  tokens.stop.cancel();
  co_await tokens.finished.wait();
}

}  // namespace drovar

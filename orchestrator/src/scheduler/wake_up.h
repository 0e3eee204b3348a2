// A broadcast wake-up for placements waiting on the slot scheduler.
//
// Each waiting placement holds a Waiter; notify_all() signals every Waiter
// registered at that moment. A signal that arrives while its Waiter is not yet
// waiting is kept (one at most), so a waiter that registers, then checks the
// state it waits on, then waits, never misses a change made after it
// registered. Signals carry no data: a woken waiter re-checks the state itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace drovar {

class WakeUp {
  struct Signal;

 public:
  class Waiter {
   public:
    // Registers with `wake_up`, which must outlive the Waiter. `executor` is the
    // one the waiting coroutine resumes on.
    Waiter(WakeUp& wake_up, const boost::asio::any_io_executor& executor);
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    // Completes once a signal has arrived since registration or since the
    // previous wait() completed. One Waiter is waited on by one coroutine at a time.
    boost::asio::awaitable<void> wait();

    // A callable that signals this Waiter alone, from any thread. It may be
    // called after the Waiter is gone (it then does nothing useful and no harm),
    // which makes it safe to hand to callbacks that can race the Waiter's end.
    std::function<void()> signaller() const;

   private:
    WakeUp& wake_up_;
    std::shared_ptr<Signal> signal_;
    std::list<std::shared_ptr<Signal>>::iterator entry_;
  };

  WakeUp() = default;
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  // Signals every registered Waiter. Callable from any thread. Whatever the
  // caller changed before this call is seen by a waiter that checks the state
  // after registering, in any memory order: both sides pass a full fence.
  void notify_all();

  // How many Waiters are registered now; lets a test wait until a placement
  // really waits instead of guessing with a sleep.
  std::size_t waiter_count() const { return waiter_count_.load(); }

 private:
  std::mutex mu_;
  std::list<std::shared_ptr<Signal>> waiters_;
  // Lets notify_all() skip the lock when nobody waits, which is the usual
  // case on every release.
  std::atomic<std::size_t> waiter_count_{0};
};

}  // namespace drovar

// A small pool of threads for blocking file work (fsync, directory scans,
// reads of whole files), so that no runtime thread ever waits on the disk.
//
// A coroutine hands a function to `run` and awaits its value; an exception the
// function throws is rethrown in the awaiting coroutine. The coroutine resumes
// on its own executor, never on a pool thread.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace drovar {

class BlockingPool {
 public:
  // Two threads by default: enough to keep a journal write and a directory
  // scan from queueing behind each other, small enough to stay out of the way
  // of the runtime's own threads.
  explicit BlockingPool(std::size_t threads = 2);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits until the work already handed over has finished.
  ~BlockingPool();

  // Runs `f` on a pool thread and completes with what it returns or throws.
  // `f` is moved into the pool; whatever it refers to must outlive the await.
  // Cancelling the awaiting coroutine does not stop `f` once it has started.
  template <typename F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr)>(
          Initiation<F>{pool_}, boost::asio::use_awaitable, std::move(f));
    } else {
      // The value travels in an optional so that results without a default
      // constructor can cross too.
      std::optional<R> value =
          co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                               void(std::exception_ptr, std::optional<R>)>(
              Initiation<F>{pool_}, boost::asio::use_awaitable, std::move(f));
      co_return std::move(*value);
    }
  }

  // Waits until the work already handed over has finished and the threads have
  // ended. Work handed over afterwards never runs, so join only once nothing
  // will await `run` any more.
  void join();

 private:
  template <typename F>
  struct Initiation {
    boost::asio::thread_pool& pool;

    template <typename Handler>
    void operator()(Handler handler, F f) const {
      using R = std::invoke_result_t<F&>;
      // The guard keeps the caller's executor alive while the work runs.
      auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
      boost::asio::post(
          pool, [handler = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
            std::exception_ptr failure;
            if constexpr (std::is_void_v<R>) {
              try {
                f();
              } catch (...) {
                failure = std::current_exception();
              }
              auto ex = work.get_executor();
              boost::asio::dispatch(ex, [handler = std::move(handler), failure]() mutable {
                std::move(handler)(failure);
              });
            } else {
              std::optional<R> value;
              try {
                value.emplace(f());
              } catch (...) {
                failure = std::current_exception();
              }
              auto ex = work.get_executor();
              boost::asio::dispatch(
                  ex, [handler = std::move(handler), failure, value = std::move(value)]() mutable {
                    std::move(handler)(failure, std::move(value));
                  });
            }
          });
    }
  };

  boost::asio::thread_pool pool_;
};

}  // namespace drovar

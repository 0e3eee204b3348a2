// What the driver hands each terminal result to once it has printed it: the
// sink writer, with a sink directory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "plan/task.h"

namespace drovar {

class ResultSubmitter {
 public:
  virtual ~ResultSubmitter() = default;
  // Waits for room, then hands `result` over. Throws Error ("sink writer
  // closed; cannot enqueue") once the writer has ended.
  virtual boost::asio::awaitable<void> submit(TaskResult result) = 0;
  // True when results go through the Run coordinator's durable commit, which
  // also releases each Run's lease.
  virtual bool coordinated() const = 0;
};

}  // namespace drovar

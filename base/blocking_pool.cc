#include "base/blocking_pool.h"

namespace drovar {

BlockingPool::BlockingPool(std::size_t threads) : pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::join() { pool_.join(); }

}  // namespace drovar

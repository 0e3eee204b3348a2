#include <cstdio>
#include <random>

#include "mesh/ids.h"
#include "mesh/mesh.h"

namespace drovar::mesh {

std::string ActorId::to_string() const {
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return text;
}

ActorId random_actor_id() {
  // One generator per thread, seeded from the system's entropy: spawns come
  // from many threads and must not contend on one engine.
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return ActorId{engine(), engine()};
}

boost::asio::awaitable<void> Actor::on_start(ActorContext&) { co_return; }

boost::asio::awaitable<void> Actor::on_terminated(ActorContext&, ActorId, std::string) {
  co_return;
}

}  // namespace drovar::mesh

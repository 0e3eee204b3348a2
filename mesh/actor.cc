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

std::optional<ActorId> parse_actor_id(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::uint64_t parts[2] = {0, 0};
  for (std::size_t i = 0; i < 32; ++i) {
    char c = text[i];
    std::uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    parts[i / 16] = parts[i / 16] << 4 | digit;
  }
  return ActorId{parts[0], parts[1]};
}

boost::asio::awaitable<void> Actor::on_start(ActorContext&) { co_return; }

boost::asio::awaitable<void> Actor::on_terminated(ActorContext&, ActorId, std::string) {
  co_return;
}

}  // namespace drovar::mesh

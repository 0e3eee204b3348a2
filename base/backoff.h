// Pauses between tries of something that usually succeeds soon but may take
// a while: short at first, doubling with every try, never more than a cap.
#pragma once

#include <algorithm>
#include <chrono>

namespace drovar {

// The pause before try number `attempt` (counted from 1): `first`, doubling
// with every try, never more than `most`. Peers that start together find
// each other within the first short pauses; a slow one is not asked for
// more often than every `most`.
inline std::chrono::milliseconds retry_pause(unsigned attempt, std::chrono::milliseconds first,
                                             std::chrono::milliseconds most) {
  std::chrono::milliseconds pause = first;
  for (unsigned i = 1; i < attempt && pause < most; ++i) pause *= 2;
  return std::min(pause, most);
}

}  // namespace drovar

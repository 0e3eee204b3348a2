// Identifiers the mesh hands out: actor ids, and the ids nodes know each other by.
#pragma once

#include <optional>
#include <string_view>

#include "mesh/mesh.h"

namespace drovar::mesh {

// A fresh random 128-bit id. Collisions are left to chance: with 128 random bits
// they do not happen in practice, and the mesh has no authority to ask.
ActorId random_actor_id();

// Parses the 32 hex digits of ActorId::to_string; nothing for any other text.
std::optional<ActorId> parse_actor_id(std::string_view text);

// A node's identity within the cluster. Random per node instance, so a node that
// comes back on the same address is a different member.
using NodeId = ActorId;

}  // namespace drovar::mesh

// Identifiers the mesh hands out: actor ids, and the ids nodes know each other by.
#pragma once

#include "mesh/mesh.h"

namespace drovar::mesh {

// A fresh random 128-bit id. Collisions are left to chance: with 128 random bits
// they do not happen in practice, and the mesh has no authority to ask.
ActorId random_actor_id();

// A node's identity within the cluster. Random per node instance, so a node that
// comes back on the same address is a different member.
using NodeId = ActorId;

}  // namespace drovar::mesh

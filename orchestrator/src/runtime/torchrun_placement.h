// Where this process sits in a torchrun job, read from the environment the
// launcher sets for every rank.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/env.h"

namespace drovar {

struct TorchrunPlacement {
  std::uint64_t rank = 0;
  std::uint64_t world_size = 1;
  std::string master_address;  // as given: an IP literal or a host name
  std::uint16_t master_port = 29500;
  std::uint16_t mesh_port = 29517;
  // The driver's mesh address every rank uses, "ip:port" ("[v6]:port").
  std::string seed;

  bool is_driver() const { return rank == 0; }
};

// Turns a host name into an IP literal (IPv4 preferred), or throws Error.
using HostResolver = std::function<std::string(const std::string& host)>;
// The real resolver, through the system's name service.
std::string resolve_host(const std::string& host);

// Nothing without RANK (local mode, whatever WORLD_SIZE says). Otherwise the
// placement, or Error with the text a user sees: "parse RANK", "WORLD_SIZE
// required when RANK is set (use torchrun)", "parse WORLD_SIZE", "WORLD_SIZE
// must be >= 1", "RANK {r} >= WORLD_SIZE {w}", "parse MASTER_PORT", "parse
// Mesh seed {addr}:{port}".
//
// MASTER_ADDR defaults to 127.0.0.1. The launcher itself sets it to
// "localhost" or a host name, so a value that is not an IP literal is looked
// up through `resolve`; only a name that does not resolve is a seed error.
// The mesh port is TRESSEL_MESH_PORT when that is a valid port (anything else
// there is ignored), else MASTER_PORT + 17, clamped at 65535.
std::optional<TorchrunPlacement> detect_torchrun_placement(
    const EnvLookup& env, const HostResolver& resolve = resolve_host);

}  // namespace drovar

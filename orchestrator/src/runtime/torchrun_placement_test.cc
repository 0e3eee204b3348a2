#include "runtime/torchrun_placement.h"

#include <gtest/gtest.h>

#include <map>

#include "base/error.h"

namespace drovar {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(Env env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::string fake_resolve(const std::string& host) {
  if (host == "localhost") return "127.0.0.1";
  if (host == "v6only") return "::1";
  throw Error("resolve " + host + ": Name or service not known");
}

std::string failure_of(Env env) {
  try {
    detect_torchrun_placement(lookup(env), fake_resolve);
  } catch (const Error& e) {
    return e.render();
  }
  return "(no error)";
}

TEST(TorchrunPlacement, AbsentWithoutRankWhateverWorldSizeSays) {
  EXPECT_FALSE(detect_torchrun_placement(lookup({{"WORLD_SIZE", "8"}}), fake_resolve));
}

TEST(TorchrunPlacement, ErrorsAUserSees) {
  struct Case {
    Env env;
    std::string error;
  };
  const Case cases[] = {
      {{{"RANK", "x"}, {"WORLD_SIZE", "2"}}, "parse RANK: not an unsigned integer: \"x\""},
      {{{"RANK", "-1"}, {"WORLD_SIZE", "2"}}, "parse RANK: not an unsigned integer: \"-1\""},
      {{{"RANK", "0"}}, "WORLD_SIZE required when RANK is set (use torchrun)"},
      {{{"RANK", "0"}, {"WORLD_SIZE", "two"}},
       "parse WORLD_SIZE: not an unsigned integer: \"two\""},
      {{{"RANK", "0"}, {"WORLD_SIZE", "0"}}, "WORLD_SIZE must be >= 1"},
      {{{"RANK", "2"}, {"WORLD_SIZE", "2"}}, "RANK 2 >= WORLD_SIZE 2"},
      {{{"RANK", "0"}, {"WORLD_SIZE", "1"}, {"MASTER_PORT", "70000"}},
       "parse MASTER_PORT: not a port number: \"70000\""},
      {{{"RANK", "0"}, {"WORLD_SIZE", "1"}, {"MASTER_ADDR", "nohost"}},
       "parse Mesh seed nohost:29517: resolve nohost: Name or service not known"},
      {{{"RANK", "0"}, {"WORLD_SIZE", "1"}, {"MASTER_ADDR", ""}},
       "parse Mesh seed :29517: empty address"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.env), c.error);
}

TEST(TorchrunPlacement, MeshPortAndSeed) {
  struct Case {
    Env env;
    std::uint16_t mesh_port;
    std::string seed;
  };
  const Case cases[] = {
      {{}, 29517, "127.0.0.1:29517"},
      {{{"MASTER_PORT", "65519"}}, 65535, "127.0.0.1:65535"},  // clamped, never wrapped
      {{{"MASTER_PORT", "65530"}}, 65535, "127.0.0.1:65535"},
      {{{"TRESSEL_MESH_PORT", "4000"}}, 4000, "127.0.0.1:4000"},
      {{{"TRESSEL_MESH_PORT", "abc"}, {"MASTER_PORT", "100"}}, 117, "127.0.0.1:117"},
      {{{"TRESSEL_MESH_PORT", "70000"}}, 29517, "127.0.0.1:29517"},
      {{{"MASTER_ADDR", "10.1.2.3"}}, 29517, "10.1.2.3:29517"},
      {{{"MASTER_ADDR", "[::1]"}}, 29517, "[::1]:29517"},
      {{{"MASTER_ADDR", "::1"}}, 29517, "[::1]:29517"},
      {{{"MASTER_ADDR", "localhost"}}, 29517, "127.0.0.1:29517"},
      {{{"MASTER_ADDR", "v6only"}}, 29517, "[::1]:29517"},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    env["RANK"] = "1";
    env["WORLD_SIZE"] = "3";
    auto p = detect_torchrun_placement(lookup(env), fake_resolve);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rank, 1u);
    EXPECT_EQ(p->world_size, 3u);
    EXPECT_FALSE(p->is_driver());
    EXPECT_EQ(p->mesh_port, c.mesh_port);
    EXPECT_EQ(p->seed, c.seed);
  }
}

TEST(TorchrunPlacement, RealResolverPrefersIpv4ForLocalhost) {
  EXPECT_EQ(resolve_host("localhost"), "127.0.0.1");
  EXPECT_THROW(resolve_host("no-such-host.invalid"), Error);
}

}  // namespace
}  // namespace drovar

// Reading the environment through a function, so that code deriving settings
// from it can be tested with a fake.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace drovar {

// Reads one environment variable; nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup over this process's own environment.
EnvLookup process_env();

// This process's whole environment, for a child that gets a changed copy.
std::map<std::string, std::string> environment_map();

}  // namespace drovar

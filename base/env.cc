#include "base/env.h"

#include <cstdlib>

namespace drovar {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
  };
}

}  // namespace drovar

// Reading the RunSpec a Run starts from, and refusing one wardel cannot run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "run/run_spec.h"

namespace drovar::wardel {

// The only RunSpec layout this wardel understands.
inline constexpr std::uint64_t kSupportedSchemaVersion = 1;

// A RunSpec that cannot be run. Whatever identity could still be read from it is
// kept, so the `invalid_spec` result names the Run it belongs to.
struct SpecRejection {
  std::string run_id;             // empty when unreadable
  std::uint64_t lease_epoch = 0;  // 0 when unreadable
  std::string message;            // what is wrong, for the RunFailure
};

using LoadedSpec = std::variant<RunSpec, SpecRejection>;

// Decodes the text of `run-spec.json` and checks what the decoder leaves open:
// the schema version, a non-empty program, an environment of strings with
// usable names, and no NUL byte in anything handed to the operating system
// (it would silently cut an argument short). Never throws.
LoadedSpec decode_run_spec(std::string_view text);

}  // namespace drovar::wardel

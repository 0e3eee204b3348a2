// Random identifiers and digests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace drovar {

// A random version 4 UUID, hyphenated: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();
// The same in its 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_simple();

// `n` random characters from [A-Za-z0-9].
std::string random_alnum(std::size_t n);

// Lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

}  // namespace drovar

// The bandwidth notation of `produce --cluster-network-limit`: a whole number
// and a decimal unit, in bits ("10mbps") or bytes ("2mb/s") per second.
#pragma once

#include <cstdint>
#include <string_view>

namespace drovar {

// Bytes per second for `text`. Units, not case-sensitive, with white space
// allowed around the number: gbps, mbps, kbps, bps (bits; a part byte counts
// as one more byte) and gb/s, mb/s, kb/s, b/s (bytes), all powers of 1000.
// Throws Error: "invalid bandwidth `{text}`" for a number that is not a plain
// unsigned integer, the same with "; use e.g. `10mbps` or `2mb/s`" when no
// unit ends the text, "bandwidth `{text}` is too large" past 64 bits, and
// "bandwidth must be greater than zero".
std::uint64_t parse_bandwidth(std::string_view text);

}  // namespace drovar

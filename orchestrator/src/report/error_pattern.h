// The shape of an error line, so that failures differing only in their
// particulars fall into one group: "could not parse record 141" and "could
// not parse record 15" both read "could not parse record <n>".
#pragma once

#include <string>
#include <string_view>

namespace drovar {

// Replaces, in this order:
// - a quoted value ('…', "…" or `…`, the opening quote not inside a word, as
//   the apostrophe of "can't" is) with <str>;
// - a path (a word starting "/", "./", "../" or "~/", or holding a "/"
//   between two other characters; a trailing ".", ":", "," or ";" is not
//   part of it) with <path>;
// - a hexadecimal id (0x followed by hex digits, or a word of hex digits and
//   dashes at least 8 long holding both a digit and a letter, as UUIDs and
//   hashes are) with <hex>;
// - every other run of digits (with a decimal point or sign that belongs to
//   it) with <n>.
std::string error_pattern(std::string_view line);

}  // namespace drovar

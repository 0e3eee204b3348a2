#include "report/error_pattern.h"

#include <cctype>

namespace drovar {
namespace {

bool is_word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Characters that end a path as well as white space does.
bool ends_path(char c) {
  return is_space(c) || c == '"' || c == '\'' || c == '`' || c == '(' || c == ')' || c == '[' ||
         c == ']' || c == '{' || c == '}' || c == '<' || c == '>' || c == ',' || c == '=';
}

// Length of a quoted value starting at `i` (its opening quote), or 0.
std::size_t quoted_length(std::string_view s, std::size_t i) {
  char quote = s[i];
  if (quote != '\'' && quote != '"' && quote != '`') return 0;
  if (i > 0 && is_word_char(s[i - 1])) return 0;  // an apostrophe inside a word
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] == '\\') {
      ++j;
      continue;
    }
    if (s[j] != quote) continue;
    if (j + 1 < s.size() && is_word_char(s[j + 1])) continue;  // "it's" inside the value
    return j + 1 - i;
  }
  return 0;
}

// Length of a path starting at `i`, or 0.
std::size_t path_length(std::string_view s, std::size_t i) {
  if (i > 0 && !ends_path(s[i - 1]) && s[i - 1] != ':') return 0;
  std::size_t end = i;
  while (end < s.size() && !ends_path(s[end])) ++end;
  while (end > i && (s[end - 1] == '.' || s[end - 1] == ':' || s[end - 1] == ';')) --end;
  std::string_view word = s.substr(i, end - i);
  if (word.size() < 2) return 0;
  bool rooted = word[0] == '/' || word.starts_with("./") || word.starts_with("../") ||
                word.starts_with("~/");
  if (rooted) return word.size();
  // "dir/file": a slash with something other than a slash on both sides, and
  // not a fraction or a date ("1/2", "2024/05/01"), which numbers cover.
  bool inner_slash = false, letters = false;
  for (std::size_t k = 1; k + 1 < word.size(); ++k) {
    if (word[k] == '/' && word[k - 1] != '/' && word[k + 1] != '/') inner_slash = true;
  }
  for (char c : word) letters |= std::isalpha(static_cast<unsigned char>(c)) != 0;
  return inner_slash && letters ? word.size() : 0;
}

// Length of a hexadecimal id starting at `i`, or 0.
std::size_t hex_length(std::string_view s, std::size_t i) {
  if (i > 0 && is_word_char(s[i - 1])) return 0;
  if (s.substr(i).starts_with("0x") || s.substr(i).starts_with("0X")) {
    std::size_t end = i + 2;
    while (end < s.size() && is_hex(s[end])) ++end;
    if (end > i + 2 && (end == s.size() || !is_word_char(s[end]))) return end - i;
    return 0;
  }
  std::size_t end = i;
  bool digit = false, letter = false;
  while (end < s.size() && (is_hex(s[end]) || (s[end] == '-' && end > i))) {
    digit |= is_digit(s[end]);
    letter |= is_hex(s[end]) && !is_digit(s[end]);
    ++end;
  }
  while (end > i && s[end - 1] == '-') --end;
  if (end < s.size() && is_word_char(s[end])) return 0;
  return end - i >= 8 && digit && letter ? end - i : 0;
}

// Length of a number starting at `i` (a digit, or a sign before one), or 0.
std::size_t number_length(std::string_view s, std::size_t i) {
  std::size_t end = i;
  if ((s[end] == '-' || s[end] == '+') && (i == 0 || !is_word_char(s[i - 1]))) ++end;
  if (end >= s.size() || !is_digit(s[end])) return 0;
  while (end < s.size() && is_digit(s[end])) ++end;
  if (end + 1 < s.size() && s[end] == '.' && is_digit(s[end + 1])) {
    ++end;
    while (end < s.size() && is_digit(s[end])) ++end;
  }
  return end - i;
}

}  // namespace

std::string error_pattern(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (std::size_t n = quoted_length(line, i)) {
      out += "<str>";
      i += n;
    } else if (std::size_t n = path_length(line, i)) {
      out += "<path>";
      i += n;
    } else if (std::size_t n = hex_length(line, i)) {
      out += "<hex>";
      i += n;
    } else if (std::size_t n = number_length(line, i)) {
      out += "<n>";
      i += n;
    } else {
      out += line[i++];
    }
  }
  return out;
}

}  // namespace drovar

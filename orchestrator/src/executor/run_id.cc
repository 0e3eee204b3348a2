#include "executor/run_id.h"

namespace drovar {
namespace {

bool keeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string escape_run_id_part(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keeps(c)) {
      out += static_cast<char>(c);
    } else {
      out += '~';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string task_run_id(std::string_view job_id, std::string_view task_id) {
  return "drovar-" + escape_run_id_part(job_id) + "-" + escape_run_id_part(task_id);
}

}  // namespace drovar

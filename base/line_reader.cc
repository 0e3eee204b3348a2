#include "base/line_reader.h"

namespace drovar {

LineScan scan_line(std::string_view buffered, std::size_t max_line_bytes, std::size_t scanned) {
  // Only the first max_line_bytes + 1 bytes can hold the line feed of an
  // acceptable line.
  std::string_view window = buffered.substr(0, max_line_bytes + 1);
  if (auto lf = window.find('\n', std::min(scanned, window.size()));
      lf != std::string_view::npos) {
    return {LineScan::Status::kLine, lf, lf + 1};
  }
  if (buffered.size() > max_line_bytes) return {LineScan::Status::kTooLong, 0, 0};
  return {};
}

Error line_too_long(std::string_view what, std::size_t max_line_bytes) {
  return Error(std::string(what) + " exceeds " + std::to_string(max_line_bytes) + " bytes");
}

}  // namespace drovar

#include "report/report_input.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/error.h"

namespace drovar {
namespace {

constexpr std::size_t kChunkBytes = 1 << 20;

void read_file_input(const std::filesystem::path& path, ResultCollector& collector) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw os_error("read " + path.string(), errno);
  read_result_lines(in, path.string(), collector);
  if (in.bad()) throw os_error("read " + path.string(), errno);
}

}  // namespace

void read_result_lines(std::istream& in, const std::string& source, ResultCollector& collector,
                       std::size_t max_line_bytes) {
  std::string chunk(kChunkBytes, '\0');
  std::string line;
  std::uint64_t number = 1;
  bool skipping = false;  // inside a line already known to be too long
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    std::string_view data(chunk.data(), static_cast<std::size_t>(in.gcount()));
    while (!data.empty()) {
      std::size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!skipping) {
        if (line.size() + piece.size() > max_line_bytes) {
          collector.add_overlong_line(source, number);
          line.clear();
          skipping = true;
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) collector.add_line(line, source, number);
      line.clear();
      skipping = false;
      ++number;
      data.remove_prefix(nl + 1);
    }
  }
  if (!skipping && !line.empty()) collector.add_line(line, source, number, /*unterminated=*/true);
}

void read_report_inputs(const std::vector<std::filesystem::path>& inputs,
                        ResultCollector& collector) {
  for (const auto& input : inputs) {
    std::error_code ec;
    if (!std::filesystem::is_directory(input, ec)) {
      read_file_input(input, collector);
      continue;
    }
    bool any = false;
    for (const char* name : {"failures.ndjson", "ready.ndjson"}) {
      std::filesystem::path file = input / name;
      if (!std::filesystem::exists(file, ec)) continue;
      any = true;
      read_file_input(file, collector);
    }
    if (!any) throw Error(input.string() + " holds neither ready.ndjson nor failures.ndjson");
  }
}

}  // namespace drovar

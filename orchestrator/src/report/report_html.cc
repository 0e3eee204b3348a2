#include "report/report_html.h"

#include "base/error.h"
#include "embedded/report.h"

namespace drovar {
namespace {

constexpr std::string_view kDataMarker = "@REPORT_DATA@";

}  // namespace

std::string script_safe_json(const Json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  // These characters only occur inside JSON strings, where \u escapes mean
  // the same to JSON.parse.
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_report_html(const Json& model, std::string_view page) {
  std::size_t at = page.find(kDataMarker);
  if (at == std::string_view::npos) throw Error("report template has no data marker");
  std::string data = script_safe_json(model);
  std::string out;
  out.reserve(page.size() + data.size());
  out.append(page.substr(0, at));
  out.append(data);
  out.append(page.substr(at + kDataMarker.size()));
  return out;
}

std::string render_report_html(const Json& model) {
  return render_report_html(model, embedded::kReportPage);
}

}  // namespace drovar

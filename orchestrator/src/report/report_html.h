// The report page: one self-contained HTML file (styles, script and data
// inline, nothing fetched), made from the page template built into the binary.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace drovar {

// JSON text that is safe inside a <script> element: "<", ">" and "&" are
// written as \u escapes, so no task id or error text can end the element or
// open a comment, and invalid UTF-8 is replaced rather than thrown on.
std::string script_safe_json(const Json& value);

// The page with `model` (see build_report_model, plus "meta") as its data.
std::string render_report_html(const Json& model);
// The same on another template, for tests; `page` must hold "@REPORT_DATA@".
std::string render_report_html(const Json& model, std::string_view page);

}  // namespace drovar

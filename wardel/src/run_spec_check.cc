#include "wardel/src/run_spec_check.h"

#include <optional>

#include "base/error.h"
#include "base/json.h"

namespace drovar::wardel {
namespace {

std::string unsupported_schema(const std::string& shown) {
  return "invalid RunSpec: unsupported schema_version " + shown + "; expected " +
         std::to_string(kSupportedSchemaVersion);
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// What keeps a decoded spec from running, or nothing.
std::optional<std::string> unrunnable(const RunSpec& spec) {
  const ProcessInvocation& p = spec.invocation;
  if (p.program.empty()) return "invocation.process.program is empty";
  if (has_nul(p.program)) return "invocation.process.program contains a NUL byte";
  for (std::size_t i = 0; i < p.args.size(); ++i) {
    if (has_nul(p.args[i])) {
      return "invocation.process.args[" + std::to_string(i) + "] contains a NUL byte";
    }
  }
  if (p.cwd && has_nul(*p.cwd)) return "invocation.process.cwd contains a NUL byte";
  if (!p.env.is_object()) return "invocation.process.env must be an object";
  for (const auto& [name, value] : p.env.items()) {
    std::string where = "invocation.process.env." + name;
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name)) {
      return "invocation.process.env has an unusable variable name " + drovar::quoted(name);
    }
    if (!value.is_string()) {
      return where + " must be a string, got " + json_type_name(value);
    }
    if (has_nul(value.get_ref<const std::string&>())) return where + " contains a NUL byte";
  }
  return std::nullopt;
}

}  // namespace

LoadedSpec decode_run_spec(std::string_view text) {
  SpecRejection rejection;
  OrderedJson j;
  try {
    j = parse_record(text);
  } catch (const Error& e) {
    rejection.message = "invalid RunSpec: " + e.render();
    return rejection;
  }
  if (auto it = j.find("run_id"); it != j.end() && it->is_string()) {
    rejection.run_id = it->get<std::string>();
  }
  if (auto it = j.find("lease_epoch"); it != j.end() && it->is_number_unsigned()) {
    rejection.lease_epoch = it->get<std::uint64_t>();
  }
  // Checked before decoding: a newer layout may fail to decode, and "unsupported
  // schema_version" says more than whichever field tripped the decoder.
  if (auto it = j.find("schema_version");
      it != j.end() && !(it->is_number_unsigned() && *it == kSupportedSchemaVersion)) {
    rejection.message = unsupported_schema(to_compact(*it));
    return rejection;
  }
  RunSpec spec;
  try {
    spec = RunSpec::from_json(j);
  } catch (...) {
    rejection.message = "invalid RunSpec: " + current_error().render();
    return rejection;
  }
  if (spec.schema_version != kSupportedSchemaVersion) {
    rejection.message = unsupported_schema(std::to_string(spec.schema_version));
    return rejection;
  }
  if (auto problem = unrunnable(spec)) {
    rejection.message = "invalid RunSpec: " + *problem;
    return rejection;
  }
  return spec;
}

}  // namespace drovar::wardel

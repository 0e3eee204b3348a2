#include "wardel/src/warnings.h"

#include "base/log.h"
#include "wardel/src/output_capture.h"

namespace drovar::wardel {
namespace {

constexpr log::Target kLog("tressel_wardel");

}  // namespace

void Warnings::add(std::string text) {
  text = to_valid_utf8(text);
  kLog.warn(text);
  list_.push_back(std::move(text));
}

}  // namespace drovar::wardel

#include "sink/result_digest.h"

#include "base/ids.h"
#include "base/json.h"

namespace drovar {

std::string result_digest(const TaskResult& result) {
  return "sha256:" + sha256_hex(to_sorted_compact(result.to_json()));
}

}  // namespace drovar

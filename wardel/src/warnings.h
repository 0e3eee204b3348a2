// Things that went wrong without failing the Run: an unreachable Supervisor, a
// stage file that could not be written. They end up in the RunResult's
// `warnings` and on standard error.
#pragma once

#include <string>
#include <vector>

namespace drovar::wardel {

class Warnings {
 public:
  // Records `text` (made valid UTF-8, since it often quotes paths or bytes from
  // outside) and logs it at warn level.
  void add(std::string text);

  const std::vector<std::string>& list() const { return list_; }

 private:
  std::vector<std::string> list_;
};

}  // namespace drovar::wardel

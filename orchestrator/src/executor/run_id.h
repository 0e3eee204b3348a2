// Run ids: every Run a task starts is named from its job and task ids, so
// that a later driver over the same store finds the same Run again.
#pragma once

#include <string>
#include <string_view>

namespace drovar {

// Keeps ASCII letters, digits, "-", "." and "_"; every other byte becomes "~"
// and two lower-case hex digits ("a/b" → "a~2fb"), so any id is one path segment.
std::string escape_run_id_part(std::string_view text);

// "drovar-{job}-{task}" with both parts escaped.
std::string task_run_id(std::string_view job_id, std::string_view task_id);

}  // namespace drovar

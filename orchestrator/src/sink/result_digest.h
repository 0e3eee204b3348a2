// The content hash by which the result journal and the run-control store
// recognise the same result.
#pragma once

#include <string>

#include "plan/task.h"

namespace drovar {

// "sha256:" + 64 lower-case hexadecimal digits: SHA-256 of the result's JSON
// (the result line's keys and omissions) with the keys of every object sorted
// byte-wise and no white space. The same result gives the same digest whatever
// order its maps were built in, in any process.
std::string result_digest(const TaskResult& result);

}  // namespace drovar

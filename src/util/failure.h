// Naming a failure that arrived as an exception, for the messages that say
// why a worker or a job stopped.
#pragma once

#include <exception>
#include <string>

namespace util {

// "内存不足" when memory ran out, the exception's own text for another
// std::exception, "unknown failure" for anything else.
std::string failure_text(std::exception_ptr e);

}  // namespace util

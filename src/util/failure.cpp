/*
 * Rethrows the captured exception so ordinary catch clauses, with std::bad_alloc ahead of its base
 * std::exception, pick the text.
 */
#include "util/failure.h"

#include <new>

namespace util {

std::string failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "内存不足";
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace util

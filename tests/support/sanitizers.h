// Test support: whether this build runs under AddressSanitizer or
// ThreadSanitizer (scripts/sanitize). Their shadow memory multiplies what a
// process maps and keeps resident, so a bound on memory holds only without,
// and a process under an address-space limit cannot even start.
#pragma once

#include <gtest/gtest.h>

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testsupport

// Skips the test calling it (one that limits a process's address space)
// under a sanitizer.
#define SKIP_ADDRESS_SPACE_LIMIT_UNDER_SANITIZERS() \
  if (testsupport::kSanitized) GTEST_SKIP() << "an address-space limit leaves no room for a sanitizer's shadow memory"

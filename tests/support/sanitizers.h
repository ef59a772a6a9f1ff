// Test support: whether this build runs under AddressSanitizer or
// ThreadSanitizer (scripts/sanitize). Their shadow memory multiplies what a
// process maps and keeps resident, so a bound on memory holds only without.
#pragma once

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace testsupport

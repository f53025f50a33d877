#pragma once

// What the sanitizer build in use leaves tests able to do.

namespace vko::testing {

// ThreadSanitizer holds a signal back while a handler runs and reports the
// crash handler's own work inside one as unsafe: children that crash by a
// signal are left out of that build.
#if defined(VKO_TSAN) && VKO_TSAN
constexpr bool SIGNAL_CRASHES_SUPPORTED = false;
#else
constexpr bool SIGNAL_CRASHES_SUPPORTED = true;
#endif

constexpr const char SIGNAL_CRASHES_SKIPPED[] = "ThreadSanitizer holds signals back inside their handlers";

// The sanitizers reserve terabytes of shadow memory at start: a program of
// their build cannot start under an address-space limit at all.
#if (defined(VKO_SANITIZE) && VKO_SANITIZE) || (defined(VKO_TSAN) && VKO_TSAN)
constexpr bool ADDRESS_SPACE_LIMITS_SUPPORTED = false;
#else
constexpr bool ADDRESS_SPACE_LIMITS_SUPPORTED = true;
#endif

constexpr const char ADDRESS_SPACE_LIMITS_SKIPPED[] =
    "the sanitizers' shadow memory does not fit under an address-space limit";

} // namespace vko::testing

// Whether the tests run under AddressSanitizer or ThreadSanitizer, whose
// own handlers and address-space reservations change what a test can see.
#pragma once

namespace fittest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized =
    __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace fittest

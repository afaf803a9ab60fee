// Whether this build has the address sanitizer, whose allocator and shadow
// memory leave no room for malloc settings or address space limits.
#pragma once

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

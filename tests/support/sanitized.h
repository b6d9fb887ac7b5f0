// Whether the tests (and so the programs, built alike) carry the
// sanitizers: some tests run fewer rounds under them, or cannot run at all
// where the sanitizers' runtime needs resources of its own.
#pragma once

namespace vandrik::support {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
inline constexpr bool sanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool sanitized = false;
#endif

}  // namespace vandrik::support

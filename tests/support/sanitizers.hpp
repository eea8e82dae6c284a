#pragma once
// Whether the process's resident memory tells anything about our own: not under ASan or TSan,
// whose allocators hold freed memory back (quarantine) and map shadow memory. Memory bounds are
// checked in the ordinary build only; everything else a test checks holds in every build.
namespace quillon_test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kRssIsMeaningful = false;
#else
inline constexpr bool kRssIsMeaningful = true;
#endif

}  // namespace quillon_test

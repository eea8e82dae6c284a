#pragma once
// Internal: the per-thread record written by the throw hook (throw_hook.cpp).
namespace std {
class type_info;
}

namespace base::ctx::throw_detail {

inline constexpr int kMaxFrames = 48;

struct ThrowRecord {
  const void* object = nullptr;  // the thrown object
  const std::type_info* type = nullptr;
  int n = 0;
  void* frames[kMaxFrames];
};

ThrowRecord& CurrentRecord();

}  // namespace base::ctx::throw_detail

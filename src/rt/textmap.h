// Maps keyed by text that are looked up by view, so that finding a key
// allocates nothing: rt::TextMap<V> m; m.find(std::string_view(...)).
#ifndef QX_RT_TEXTMAP_H_
#define QX_RT_TEXTMAP_H_

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qx::rt {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace qx::rt

#endif  // QX_RT_TEXTMAP_H_

// A comment tag: one name/value pair that an application wrote into a block
// comment of its statement, such as /* app=web controller=users */. Both
// texts are normalised (lower case, other bytes folded to '_'). Tags compare
// by value and hash, so they can serve as map keys.
#ifndef QX_CORE_DIGEST_TAG_H_
#define QX_CORE_DIGEST_TAG_H_

#include <compare>
#include <cstddef>
#include <functional>
#include <string>

namespace qx::digest {

struct Tag {
  std::string Name;
  std::string Value;

  friend auto operator<=>(const Tag&, const Tag&) = default;
  friend bool operator==(const Tag&, const Tag&) = default;
  std::string String() const { return Name + "=" + Value; }
};

}  // namespace qx::digest

template <>
struct std::hash<qx::digest::Tag> {
  size_t operator()(const qx::digest::Tag& t) const noexcept {
    size_t h = std::hash<std::string>{}(t.Name);
    return h ^ (std::hash<std::string>{}(t.Value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

#endif  // QX_CORE_DIGEST_TAG_H_

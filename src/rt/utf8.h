// Minimal UTF-8 helpers shared by the formatter and the JSON writers.
#ifndef QX_RT_UTF8_H_
#define QX_RT_UTF8_H_

#include <string>
#include <string_view>
#include <utility>

namespace qx::rt {

inline constexpr char32_t kRuneError = 0xfffd;

// Decodes the first character of s. An invalid or truncated sequence, or an
// empty s, gives (kRuneError, 1) (0 bytes for an empty s).
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s);
void AppendUtf8(std::string& out, char32_t r);
bool ValidUtf8(std::string_view s);
// s with every invalid byte sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace qx::rt

#endif  // QX_RT_UTF8_H_

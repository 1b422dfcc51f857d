// Block comments met by the digest scanner: the comment is consumed (it
// never reaches the digest), its name/value pairs become tags, and with the
// capture flag its text is kept for the caller.
#ifndef QX_CORE_DIGEST_COMMENT_H_
#define QX_CORE_DIGEST_COMMENT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/bytes.h"
#include "core/digest/tag.h"

namespace qx::digest::internal {

struct CommentRead {
  Pos consumed;      // the comment and the whitespace after it
  bool space_after;  // whitespace followed the end mark
};

// Reads the block comment at t[0..m) (t starts with "/*"). Tags found go to
// *tags; with flag 0x1000 the body is appended to *captured. `name_value` and
// `between_tags` are the tag delimiters.
CommentRead ReadBlockComment(const uint8_t* t, Pos m, uint8_t name_value, uint8_t between_tags,
                             uint32_t flags, std::vector<Tag>* tags, std::string* captured);

// The normal form of a tag name or value. Plain: lower case, every run of
// other bytes folded to one '_', leading ones dropped. Stem: the word's stem
// without trailing numbers or hex runs (user123 -> user_, abc1 -> empty).
std::string DigestValue(std::string_view v, bool stem);

}  // namespace qx::digest::internal

#endif  // QX_CORE_DIGEST_COMMENT_H_

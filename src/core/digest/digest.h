// SQL digests: the normal form of a statement text, in which texts that
// differ only in constants, spacing, letter case or comments are equal.
// Every query id of the agent is the MD5-derived id of a digest
// (ident::IDFromBytes), so the digest is exact to the byte.
//
// Digest rewrites the caller's buffer in place: the digest it returns is a
// view of the start of that buffer, valid while the buffer lives and is not
// changed. A caller that still needs the text digests a copy. Digest never
// fails and allocates only for tags and captured comments. It may run on
// any number of tasks at once, each on its own buffer; the process-wide
// settings (settings.h, delimiters.h) are set before the first call.
#ifndef QX_CORE_DIGEST_DIGEST_H_
#define QX_CORE_DIGEST_DIGEST_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/flags.h"
#include "core/digest/tag.h"

namespace qx::digest {

struct DigestResult {
  std::string_view digest;  // a view of the caller's buffer
  std::string verb;
  std::vector<Tag> tags;  // from block comments, in the order met
  // With kCaptureComments: the block comments' text, "/* " ... "*/";
  // otherwise empty.
  std::string comment;
  // The digest does not cover the whole text: the scan limit, the
  // multi-statement cut or the output cut shortened it.
  bool truncated = false;
  // Holds the digest in the rare case that it is longer than the text (a
  // short INSERT ... SET whose assignments become " <columns>"); `digest`
  // then views this storage instead of the caller's buffer.
  std::shared_ptr<const std::string> storage;
};

// Digests `text` in place. `delimiters`, when exactly two bytes, are the
// name/value and tag delimiters for this call; otherwise the process-wide
// tag delimiters apply.
DigestResult Digest(std::span<char> text, SqlDigestFlags flags, std::string_view delimiters = {});
inline DigestResult Digest(std::string& text, SqlDigestFlags flags,
                           std::string_view delimiters = {}) {
  return Digest(std::span<char>(text.data(), text.size()), flags, delimiters);
}

}  // namespace qx::digest

#endif  // QX_CORE_DIGEST_DIGEST_H_

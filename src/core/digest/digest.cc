/*
 * Gathers the flags, delimiters, limits and strip patterns into a context, lets the scanner
 * rewrite the text in place, and finishes the result from what the scanner reports. The scanner
 * fills the tags and the comment directly through pointers into the result.
 */
#include "core/digest/digest.h"

#include "core/digest/delimiters.h"
#include "core/digest/scanner.h"
#include "core/digest/settings.h"
#include "core/digest/verb.h"

namespace qx::digest {

DigestResult Digest(std::span<char> text, SqlDigestFlags flags, std::string_view delimiters) {
  DigestResult out;
  internal::Context ctx;
  ctx.flags = flags.bits();
  if (delimiters.size() == 2) {
    ctx.name_value = static_cast<uint8_t>(delimiters[0]);
    ctx.between_tags = static_cast<uint8_t>(delimiters[1]);
  } else {
    const delimitersFlag& d = TagDelimiters();
    ctx.name_value = static_cast<uint8_t>(d.name_value());
    ctx.between_tags = static_cast<uint8_t>(d.between_tags());
  }
  ctx.scan_limit = MaxScanLength();
  ctx.strip_insert = internal::ColumnStripRegexp(internal::kInsertKind);
  ctx.strip_select = internal::ColumnStripRegexp(internal::kSelectKind);
  ctx.strip_update = internal::ColumnStripRegexp(internal::kUpdateKind);
  ctx.tags = &out.tags;
  ctx.comment = &out.comment;

  auto* q = reinterpret_cast<uint8_t*>(text.data());
  internal::Scanner scanner(ctx, q, static_cast<internal::Pos>(text.size()), false, 0);
  internal::ScanResult r = scanner.Run();

  std::string_view digest(text.data(), static_cast<size_t>(r.length));
  if (r.columns_overflow) {
    // The caller's buffer may have no room for these ten bytes, so the digest moves to its own
    // string.
    auto grown = std::make_shared<std::string>(digest);
    *grown += " <columns>";
    out.storage = grown;
    digest = *grown;
  }
  // Taken before the output cut, so that a small cut cannot clip the verb.
  out.verb.assign(GetVerb(digest));
  out.truncated = r.truncated;
  if (!out.comment.empty()) out.comment += "*/";
  const int64_t cut = MaxDigestLength();
  if (cut > 0 && static_cast<int64_t>(digest.size()) > cut && (flags.bits() & kNoLimits) == 0) {
    digest = digest.substr(0, static_cast<size_t>(cut));
    out.truncated = true;
  }
  out.digest = digest;
  return out;
}

}  // namespace qx::digest

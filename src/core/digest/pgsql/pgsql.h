// The PostgreSQL digest entry used by every collector: digest::Digest with
// PostgreSQL's lexical rules, where double quotes delimit identifiers.
// Same in-place contract and results as digest::Digest; the query id of a
// statement is ident::IDFromBytes of the digest returned here.
#ifndef QX_CORE_DIGEST_PGSQL_PGSQL_H_
#define QX_CORE_DIGEST_PGSQL_PGSQL_H_

#include <span>
#include <string>
#include <string_view>

#include "core/digest/digest.h"

namespace qx::pgsql {

inline constexpr uint32_t kDigestFlags = digest::kPgSQL | digest::kAnsiQuotes;

inline digest::DigestResult Digest(std::span<char> text, std::string_view delimiters = {}) {
  return digest::Digest(text, kDigestFlags, delimiters);
}
inline digest::DigestResult Digest(std::string& text, std::string_view delimiters = {}) {
  return digest::Digest(text, kDigestFlags, delimiters);
}

// Digest with the bits of `add` set and then those of `remove` cleared.
inline digest::DigestResult TweakedDigest(std::span<char> text, digest::SqlDigestFlags add,
                                          digest::SqlDigestFlags remove,
                                          std::string_view delimiters = {}) {
  return digest::Digest(text, (kDigestFlags | add.bits()) & ~remove.bits(), delimiters);
}
inline digest::DigestResult TweakedDigest(std::string& text, digest::SqlDigestFlags add,
                                          digest::SqlDigestFlags remove,
                                          std::string_view delimiters = {}) {
  return TweakedDigest(std::span<char>(text.data(), text.size()), add, remove, delimiters);
}

}  // namespace qx::pgsql

#endif  // QX_CORE_DIGEST_PGSQL_PGSQL_H_

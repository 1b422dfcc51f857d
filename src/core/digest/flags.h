// Option bits of the SQL digest. Callers in this agent pass kPgSQL|kAnsiQuotes
// (the PostgreSQL entry), that plus kNoLimits (the EXPLAIN eligibility test)
// or kCaptureComments alone (reading the comment of a sample's text).
#ifndef QX_CORE_DIGEST_FLAGS_H_
#define QX_CORE_DIGEST_FLAGS_H_

#include <cstdint>
#include <string>

namespace qx::digest {

inline constexpr uint32_t kMySQL = 0x2;        // back quotes, '#' comments, version comments
inline constexpr uint32_t kPgSQL = 0x4;        // escape and dollar strings, arrays
inline constexpr uint32_t kCStar = 0x8;        // '//' comments, UUIDs, trailing null
inline constexpr uint32_t kAnsiQuotes = 0x10;  // double quotes delimit identifiers
inline constexpr uint32_t kStripSelectColumns = 0x20;  // SELECT list -> <columns>
inline constexpr uint32_t kStripSelectColumnsOnTruncate = 0x40;
inline constexpr uint32_t kStripUpdateColumns = 0x80;  // UPDATE SET list -> <columns>
inline constexpr uint32_t kStripUpdateColumnsOnTruncate = 0x100;
inline constexpr uint32_t kStripInsertColumns = 0x200;  // INSERT cut at its column list
inline constexpr uint32_t kStemTagNames = 0x400;
inline constexpr uint32_t kStemTagValues = 0x800;
inline constexpr uint32_t kCaptureComments = 0x1000;  // return the text of block comments
inline constexpr uint32_t kNoLimits = 0x2000;         // neither scan limit nor output cut
inline constexpr uint32_t kTruncateMultiStmt = 0x4000;
inline constexpr uint32_t kStripSelectTablesAlways = 0x8000;
inline constexpr uint32_t kStripSelectTablesOnTruncate = 0x10000;
inline constexpr uint32_t kStripWhere = 0x20000;
inline constexpr uint32_t kStripWhereOnTruncate = 0x40000;

// The flag set of one digest call. Converts from and to its bits.
class SqlDigestFlags {
 public:
  constexpr SqlDigestFlags(uint32_t bits = 0) : bits_(bits) {}  // NOLINT: bits are the flags
  constexpr operator uint32_t() const { return bits_; }         // NOLINT
  constexpr uint32_t bits() const { return bits_; }

  // The names of the named bits that are set, joined by " | "; unnamed bits
  // are not printed.
  std::string String() const;

 private:
  uint32_t bits_;
};

}  // namespace qx::digest

#endif  // QX_CORE_DIGEST_FLAGS_H_

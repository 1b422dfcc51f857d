// Process-wide settings of the SQL digest. The agent sets them once at
// start-up, before any digest runs; every digest call then reads them
// without locking.
#ifndef QX_CORE_DIGEST_SETTINGS_H_
#define QX_CORE_DIGEST_SETTINGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace re2 {
class RE2;
}

namespace qx::digest {

// The largest scan limit; also what a negative ("infinite") setting means.
inline constexpr int64_t kMaxScanLength = 2147483583;

// How many bytes of a text are digested. A negative n or one above
// kMaxScanLength sets kMaxScanLength; 0 makes every digest empty.
void SetMaxScanLength(int64_t n);
int64_t MaxScanLength();

// The longest digest returned, when n > 0; otherwise the setting is left
// as it is (initially -1: digests are not cut).
void SetMaxDigestLength(int64_t n);
int64_t MaxDigestLength();

// Sets the column-strip expression of each statement kind in `verbs`
// ("insert", "select", "update"; empty means all three). An empty pattern
// clears it. A kind outside the three fails with "unsupported verb: <kind>"
// (kinds before it stay set); a pattern that does not compile clears the
// kind's expression and its compile error is returned.
rt::Error SetColumnStripRegexp(std::string_view pattern,
                               const std::vector<std::string>& verbs = {});

namespace internal {
enum StripKind { kInsertKind = 0, kSelectKind = 1, kUpdateKind = 2 };
// The kind's column-strip expression, or null.
const re2::RE2* ColumnStripRegexp(StripKind kind);
}  // namespace internal

}  // namespace qx::digest

#endif  // QX_CORE_DIGEST_SETTINGS_H_

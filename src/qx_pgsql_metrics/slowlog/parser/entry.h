// The pieces of one server log entry written with the prefix
// '%t:%r:%u@%d:[%p]:' and UTC times:
//
//   2019-03-01 14:05:09 UTC:10.1.2.3(5432):app@shop:[77]:LOG:  statement: SELECT 1;
//   2019-03-01 14:05:09 UTC:10.1.2.3(5432):app@shop:[77]:LOG:  duration: 0.731 ms
//
// The entry pattern is compiled once, in Latin-1 so that statements in any
// encoding match byte for byte; RE2 runs in time linear in the entry.
#ifndef QX_MAIN_SLOWLOG_PARSER_ENTRY_H_
#define QX_MAIN_SLOWLOG_PARSER_ENTRY_H_

#include <optional>
#include <string_view>

#include "core/ts/ts.h"
#include "rt/duration.h"

namespace qx::parser {

enum class EntryKind { kOther, kStatement, kDuration };

// Views into the matched entry. `rest` is what follows "statement:" or
// "duration:", untrimmed.
struct Entry {
  EntryKind kind = EntryKind::kOther;
  std::string_view time, host, port, user, db, pid, rest;
};

// kOther for anything but a statement or duration entry of the prefix
// above. The process id holds no ']', so text logged inside a statement
// can never read as the entry's own fields.
Entry MatchEntry(std::string_view entry);

// The line begins with "YYYY-MM-DD HH:MM:SS": it starts an entry; any other
// line continues the one above.
bool StartsWithDateTime(std::string_view line);

// "2019-03-01 14:05:09" as a time in UTC; nothing for a field out of its
// calendar range (month 13, 30 February, hour 24).
std::optional<ts::TimePoint> ParseLogTime(std::string_view text);

// A decimal number of milliseconds ("0.731", "1500.2", "1e3") read exactly
// from its digits and cut toward zero to whole nanoseconds; nothing when it
// is not a number, is negative, or does not fit 64-bit nanoseconds.
std::optional<rt::Duration> ParseMillis(std::string_view text);

}  // namespace qx::parser

#endif  // QX_MAIN_SLOWLOG_PARSER_ENTRY_H_

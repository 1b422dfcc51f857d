// The slow-log parser: server log lines in, one query event per statement
// entry and the duration entry of the same server process out.
//
// A line that begins with a date and time starts an entry; any other line
// continues the entry above, joined with one blank (the server starts such
// lines with a tab, so statements keep all their lines). A complete
// statement entry waits under its process id, replacing an older one (a
// statement that failed logs no duration); the process's next duration
// entry completes it. Durations without a waiting statement are ignored.
// An empty line (a new file, or a skip in it) drops every waiting
// statement. At most kMaxWaiting statements wait; the oldest goes first.
//
// Entries of other shapes are logged at DEBUG; entries of the right shape
// with a bad time or duration at WARN. Nothing stops the parser.
#ifndef QX_MAIN_SLOWLOG_PARSER_PARSER_H_
#define QX_MAIN_SLOWLOG_PARSER_PARSER_H_

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qx_pgsql_metrics/slowlog/parser/event.h"
#include "rt/chan.h"

namespace qx::parser {

inline constexpr size_t kMaxWaiting = 10000;
inline constexpr size_t kEventChannelCapacity = 1024;

// The parser's state between lines. Not safe for concurrent use.
class LineParser {
 public:
  // Handles one line (without its line feed); events it completes are
  // appended to *out.
  void Line(std::string_view line, std::vector<EventRef>* out);
  // End of input: handles the entry still being joined. Statements still
  // waiting for their duration are dropped.
  void Finish(std::vector<EventRef>* out);

  size_t Waiting() const { return waiting_.size(); }

 private:
  struct Waiter {
    std::shared_ptr<QueryEvent> event;
    uint64_t seq = 0;
  };
  void HandleEntry(std::string_view entry, std::vector<EventRef>* out);
  void HandleStatement(std::string_view entry, const struct Entry& e);
  void HandleDuration(std::string_view entry, const struct Entry& e, std::vector<EventRef>* out);
  void DropAll();

  std::string entry_;  // the entry being joined
  bool has_entry_ = false;
  std::unordered_map<std::string, Waiter> waiting_;   // by process id
  std::deque<std::pair<std::string, uint64_t>> age_;  // oldest first; stale pairs skipped
  uint64_t seq_ = 0;
};

// Starts the parser task on `lines` and returns its event channel
// (capacity kEventChannelCapacity), closed once `lines` is closed and
// drained. Sending waits while the channel is full, which holds back the
// reading of lines.
rt::Chan<EventRef> Parse(const rt::Chan<std::string>& lines);

}  // namespace qx::parser

#endif  // QX_MAIN_SLOWLOG_PARSER_PARSER_H_

// parser::QueryEvent: one statement of the server's log, paired with its
// duration entry. Built by the parser, then read-only: the driver shares
// one event between the query families and the sample statistics.
#ifndef QX_MAIN_SLOWLOG_PARSER_EVENT_H_
#define QX_MAIN_SLOWLOG_PARSER_EVENT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/tag.h"
#include "core/ts/ts.h"
#include "proto/query/query.h"
#include "rt/duration.h"

namespace qx::parser {

// A statement that ran for at least this long counts as slow.
inline constexpr rt::Duration kSlowQueryDuration = std::chrono::seconds(1);

class QueryEvent final : public query::QueryEvent {
 public:
  uint64_t id = 0;  // query id of the digest; 0 when the digest found no verb
  std::string database;
  std::string origin;  // host:port, [host]:port when the host holds ':'
  std::string user;
  std::string verb;
  std::string text;  // the statement without one trailing ';'
  std::string digest;
  std::string connectionId;  // the server process id
  std::string action;        // never set: every event is a "query"
  std::vector<digest::Tag> tags;
  uint64_t rowsAffected = 0;
  uint64_t rowsExamined = 0;
  rt::Duration duration{0};
  rt::Duration lockTime{0};
  ts::TimePoint timestamp;     // the statement entry's time
  ts::TimePoint completionTs;  // the duration entry's, never before `timestamp`
  bool digestTrunc = false;

  std::string_view Action() const override {
    return action.empty() ? std::string_view("query") : action;
  }
  uint64_t AffectedRows() const override { return rowsAffected; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  ts::TimePoint CompletionTimestamp() const { return completionTs; }
  std::string_view ConnectionId() const override { return connectionId; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digestTrunc; }
  rt::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return rowsExamined; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  rt::Duration LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  bool SlowQueryFlag() const override { return duration >= kSlowQueryDuration; }
  std::span<const digest::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return {}; }
  bool TextIsEmpty() const override { return text.empty(); }
  ts::TimePoint Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return 0; }
};

using EventRef = std::shared_ptr<const QueryEvent>;

}  // namespace qx::parser

#endif  // QX_MAIN_SLOWLOG_PARSER_EVENT_H_

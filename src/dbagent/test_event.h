// A query event held in plain fields, for the tests of the query-family
// layer. The defaults are a successful query of app@shop from 10.1.2.3.
#ifndef QX_DBAGENT_TEST_EVENT_H_
#define QX_DBAGENT_TEST_EVENT_H_

#include <string>
#include <vector>

#include "proto/query/query.h"

namespace qx::dbagent {

// Implements the event interface by handing out its own fields, so a test sets a field and the
// next call sees it. The string and tag getters return views into the object, valid only while it
// lives and the field behind them is unchanged. Getters without a field answer with a fixed empty,
// zero or false value.
struct TestEvent final : query::QueryEvent {
  std::string action = "query";
  std::string database = "shop", user = "app", origin = "10.1.2.3:5432", verb = "select";
  std::string text, digest, error;
  // Not zero, because SampleStats neither queues a digest nor sends a sample for ID 0.
  uint64_t id = 1;
  rt::Duration duration{0};
  std::vector<digest::Tag> tags;
  uint32_t warnings = 0;
  uint64_t affected = 0;
  ts::TimePoint timestamp;

  std::string_view Action() const override { return action; }
  std::string_view Database() const override { return database; }
  rt::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  bool IsCursorOp() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  // The span covers the vector's present elements; adding a tag may move them and leave an earlier
  // span dangling.
  std::span<const digest::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  bool TextIsEmpty() const override { return text.empty(); }
  ts::TimePoint Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  uint32_t Warnings() const override { return warnings; }
  uint64_t AffectedRows() const override { return affected; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return {}; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return false; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  rt::Duration LockTime() const override { return rt::Duration(0); }
  bool NoIndexFlag() const override { return false; }
  // Derived from the duration, with the bound included: 999 ms is not slow, 1 s is.
  bool SlowQueryFlag() const override { return duration >= std::chrono::seconds(1); }
  std::string_view TextEmptyReason() const override { return {}; }
  std::string_view Verb() const override { return verb; }
};

}  // namespace qx::dbagent

#endif  // QX_DBAGENT_TEST_EVENT_H_

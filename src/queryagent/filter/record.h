// filter::Record: a query event held in plain fields, for callers that build
// events from values of their own (tests, tools, benchmarks). The defaults
// are a successful "query" with no text, tags or timing.
#ifndef QX_QUERYAGENT_FILTER_RECORD_H_
#define QX_QUERYAGENT_FILTER_RECORD_H_

#include <string>
#include <vector>

#include "queryagent/filter/filter.h"

namespace qx::filter {

struct Record final : Event {
  Record() = default;
  explicit Record(uint64_t id) : query_id(id) {}

  std::string action = "query";
  std::string database;
  rt::Duration duration{0};
  std::string error;
  bool is_cursor_op = false;
  std::string origin;
  uint64_t query_id = 0;
  std::vector<digest::Tag> tags;
  std::string text;
  bool text_is_empty = false;
  ts::TimePoint timestamp;
  std::string user;
  uint32_t warnings = 0;

  std::string_view Action() const override { return action; }
  std::string_view Database() const override { return database; }
  rt::Duration Duration() const override { return duration; }
  std::string_view Error() const override { return error; }
  bool IsCursorOp() const override { return is_cursor_op; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return query_id; }
  std::span<const digest::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  bool TextIsEmpty() const override { return text_is_empty; }
  ts::TimePoint Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  uint32_t Warnings() const override { return warnings; }
};

}  // namespace qx::filter

#endif  // QX_QUERYAGENT_FILTER_RECORD_H_

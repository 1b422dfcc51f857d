// The full query event, as the slow-log parser produces it. It extends the
// filters' view (filter::Event), so any query event can go through a sample
// filter chain. Texts stay valid while the event lives and is not changed.
#ifndef QX_PROTO_QUERY_QUERY_H_
#define QX_PROTO_QUERY_QUERY_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "queryagent/filter/filter.h"
#include "rt/duration.h"

namespace qx::query {

class QueryEvent : public filter::Event {
 public:
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  // The statement used an index badly.
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  // The normalised statement.
  virtual std::string_view Digest() const = 0;
  // The digest was cut to the maximum length.
  virtual bool DigestIsTruncated() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  // Time spent waiting for locks.
  virtual rt::Duration LockTime() const = 0;
  // The statement used no index.
  virtual bool NoIndexFlag() const = 0;
  // The statement counts as slow.
  virtual bool SlowQueryFlag() const = 0;
  // Why the text is empty.
  virtual std::string_view TextEmptyReason() const = 0;
  // First keyword of the statement in lower case.
  virtual std::string_view Verb() const = 0;
};

// An optional second interface of an event: named byte strings for the
// agent's own use. Found by a dynamic_cast; no event of this program has it.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual std::map<std::string, std::string> Internal() const = 0;
};

}  // namespace qx::query

#endif  // QX_PROTO_QUERY_QUERY_H_

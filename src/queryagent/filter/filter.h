// The sample filter chain: which query events become query samples.
//
// A filter looks at one query event (Event) and adds or clears verdict bits
// of the result handed to it (Result); a chain (FilterChain) runs its
// filters in order, starting from the empty result, and stops at the first
// result that drops the event. Consumers read a result only through its
// predicates, which carry two combined rules: UNIMPORTANT counts only
// without IMPORTANT, AUDIT only with it.
//
// Chains and most filters keep state and are not safe for concurrent use:
// each chain belongs to the one task that calls it.
#ifndef QX_QUERYAGENT_FILTER_FILTER_H_
#define QX_QUERYAGENT_FILTER_FILTER_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/digest/tag.h"
#include "core/ts/ts.h"
#include "rt/duration.h"

namespace qx::filter {

// An 8-bit set of verdict bits; the zero value is "no opinion".
class Result {
 public:
  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t bits() const { return bits_; }
  constexpr Result With(Result b) const { return Result(bits_ | b.bits_); }
  constexpr Result Without(Result b) const { return Result(bits_ & ~b.bits_); }

  constexpr bool Drop() const { return (bits_ & 0x01) != 0; }
  constexpr bool Sample() const { return (bits_ & 0x02) != 0; }
  constexpr bool Important() const { return (bits_ & 0x04) != 0; }
  // UNIMPORTANT set and IMPORTANT not.
  constexpr bool Unimportant() const { return (bits_ & 0x24) == 0x20; }
  // AUDIT and IMPORTANT both set.
  constexpr bool Audit() const { return (bits_ & 0x0C) == 0x0C; }
  constexpr bool RateLimited() const { return (bits_ & 0x10) != 0; }

  // "[PASSTHROUGH]" for 0; otherwise the words of the predicates that hold,
  // in the order DROP SAMPLE IMPORTANT UNIMPORTANT AUDIT RATELIMITED, joined
  // by "|" in brackets ("[SAMPLE|IMPORTANT]"; AUDIT alone gives "[]").
  std::string String() const;

  friend constexpr Result operator|(Result a, Result b) { return a.With(b); }
  friend constexpr bool operator==(Result, Result) = default;

 private:
  uint8_t bits_ = 0;
};

// Writes String(), so that test failures show the verdict's words.
std::ostream& operator<<(std::ostream& os, Result r);

inline constexpr Result kDrop{0x01};         // discard the event; the chain stops
inline constexpr Result kSample{0x02};       // send it as a query sample
inline constexpr Result kImportant{0x04};    // long-running or failed
inline constexpr Result kAudit{0x08};        // an audited important event
inline constexpr Result kRateLimited{0x10};  // SAMPLE was taken away by a rate limit
inline constexpr Result kUnimportant{0x20};  // of little interest

// The view of a query event that filters read. The texts and tags stay
// valid while the event lives and is not changed.
class Event {
 public:
  virtual ~Event() = default;
  // Kind of execution, such as "query" or "execute".
  virtual std::string_view Action() const = 0;
  virtual std::string_view Database() const = 0;
  virtual rt::Duration Duration() const = 0;
  // Empty when the statement succeeded.
  virtual std::string_view Error() const = 0;
  virtual bool IsCursorOp() const = 0;
  // Client address.
  virtual std::string_view Origin() const = 0;
  // Query id of the normalised text.
  virtual uint64_t QueryID() const = 0;
  // Comment tags found by the digest.
  virtual std::span<const digest::Tag> Tags() const = 0;
  virtual std::string_view Text() const = 0;
  // The text is not available.
  virtual bool TextIsEmpty() const = 0;
  virtual ts::TimePoint Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// One filter: given the time of the check, the event and the result so far,
// returns the new result. A filter only adds or clears bits of r.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(ts::TimePoint t, const Event& e, Result r) = 0;

 protected:
  Filter() = default;
  Filter(const Filter&) = default;
  Filter& operator=(const Filter&) = default;
};

// Returns r unchanged; filter constructors give it when their option turns
// them off, and chains leave it out.
class DummyFilter final : public Filter {
 public:
  Result Check(ts::TimePoint, const Event&, Result r) override { return r; }
};

// An ordered list of filters that stops at the first DROP. Not itself a
// Filter: its check starts from the empty result.
class FilterChain {
 public:
  FilterChain() = default;
  FilterChain(FilterChain&&) = default;
  FilterChain& operator=(FilterChain&&) = default;

  // Runs the filters in order; returns at once when a result drops the
  // event, keeping every bit set so far. An empty chain returns 0.
  Result Check(ts::TimePoint t, const Event& e);

  size_t size() const { return filters_.size(); }
  bool empty() const { return filters_.empty(); }

 private:
  friend FilterChain NewFilterChain(std::vector<std::unique_ptr<Filter>> filters);
  std::vector<std::unique_ptr<Filter>> filters_;
};

// A chain of the filters in the given order, leaving out absent ones and
// DummyFilters; it may be empty.
FilterChain NewFilterChain(std::vector<std::unique_ptr<Filter>> filters);

template <typename... F>
FilterChain NewFilterChain(std::unique_ptr<F>... filters) {
  std::vector<std::unique_ptr<Filter>> list;
  list.reserve(sizeof...(F));
  (list.push_back(std::move(filters)), ...);
  return NewFilterChain(std::move(list));
}

}  // namespace qx::filter

#endif  // QX_QUERYAGENT_FILTER_FILTER_H_

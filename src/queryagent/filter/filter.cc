/*
 * Feeds an event through a list of filters, each one receiving the result of the one before, and
 * turns a result into words for people to read. NewFilterChain prunes the list once, so Check can
 * call each stored pointer without a null test.
 */
#include "queryagent/filter/filter.h"

#include <ostream>

namespace qx::filter {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&out](bool holds, std::string_view word) {
    if (!holds) return;
    // The opening bracket alone has size 1, so a separator goes in only from the second word on.
    if (out.size() > 1) out.push_back('|');
    out += word;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  out.push_back(']');
  return out;
}

std::ostream& operator<<(std::ostream& os, Result r) { return os << r.String(); }

Result FilterChain::Check(ts::TimePoint t, const Event& e) {
  Result r;
  // A fresh result starts each event, so no bits carry over from the event before.
  for (const std::unique_ptr<Filter>& f : filters_) {
    r = f->Check(t, e, r);
    if (r.Drop()) return r;
  }
  return r;
}

FilterChain NewFilterChain(std::vector<std::unique_ptr<Filter>> filters) {
  FilterChain chain;
  chain.filters_.reserve(filters.size());
  for (std::unique_ptr<Filter>& f : filters) {
    if (f == nullptr || dynamic_cast<const DummyFilter*>(f.get()) != nullptr) continue;
    chain.filters_.push_back(std::move(f));
  }
  return chain;
}

}  // namespace qx::filter

/*
 * Cuts maps of object sizes down to the largest entries and sums the rest under kOtherName. Both
 * entry points first merge objects through the optional mapping, then rank the result.
 * GetArrayTopInt ranks one column at a time through GetTopInt and keeps the whole row of each
 * winner. No state is kept between calls, and the input maps are only read.
 */
#include "metricagent/topn.h"

#include <algorithm>
#include <utility>

namespace qx::metricagent {

bool SizesInt::isZero() const {
  return std::none_of(v.begin(), v.end(), [](int64_t x) { return x > 0; });
}

void SizesInt::add(const SizesInt& other) {
  // Stops at the shorter of the two vectors, so v never grows.
  for (size_t i = 0; i < v.size() && i < other.v.size(); ++i) {
    if (other.v[i] > 0) v[i] += other.v[i];
  }
}

namespace {

// name borrows the key of the map being ranked, so an Entry must not outlive that map.
struct Entry {
  std::string_view name;
  int64_t size;
};

// Larger size first; equal sizes by name ascending.
bool Beats(const Entry& a, const Entry& b) {
  return a.size != b.size ? a.size > b.size : a.name < b.name;
}

}  // namespace

std::map<std::string, int64_t> GetTopInt(const std::map<std::string, int64_t>& in,
                                         const NameMapper& mapping, int limit) {
  std::map<std::string, int64_t> mapped;
  const std::map<std::string, int64_t>* sizes = &in;
  if (mapping) {
    for (const auto& [name, size] : in) {
      if (size > 0) mapped[mapping(name)] += size;
    }
    sizes = &mapped;
  }
  if (sizes->empty()) return *sizes;
  std::map<std::string, int64_t> out;
  int64_t other = 0;
  // Must come before the ranking: with limit 0 the array would count as full while still empty,
  // and top.back() would have no element to return.
  if (limit <= 0) {
    for (const auto& [name, size] : *sizes) {
      if (size > 0) other += size;
    }
    if (other > 0) out[std::string(kOtherName)] = other;
    return out;
  }
  // A sorted array of `limit` slots; an entry enters only when it beats the
  // last filled slot once the array is full, and the one pushed out goes to
  // "other". Linear in the number of objects for a fixed limit.
  std::vector<Entry> top;
  // A limit can be far above the number of objects ("all of them").
  top.reserve(std::min(static_cast<size_t>(limit), sizes->size()));
  for (const auto& [name, size] : *sizes) {
    if (size <= 0) continue;
    if (name.empty()) {
      other += size;
      continue;
    }
    Entry e{name, size};
    if (static_cast<int>(top.size()) == limit) {
      if (!Beats(e, top.back())) {
        other += size;
        continue;
      }
      other += top.back().size;
      top.pop_back();
    }
    // Keeps top sorted by Beats, so back() is the weakest entry. With limit 2 and w=7, x=1, y=9,
    // z=5, y pushes out x, z loses to w, and other ends at 6.
    top.insert(std::upper_bound(top.begin(), top.end(), e, Beats), e);
  }
  for (const auto& e : top) out[std::string(e.name)] = e.size;
  if (other > 0) out[std::string(kOtherName)] += other;
  return out;
}

std::map<std::string, SizesInt> GetArrayTopInt(const std::map<std::string, SizesInt>& in,
                                               const NameMapper& mapping, int limit) {
  if (in.empty() || in.begin()->second.v.empty()) return {};
  const size_t n = in.begin()->second.v.size();
  std::map<std::string, SizesInt> mapped;
  const std::map<std::string, SizesInt>* sizes = &in;
  if (mapping) {
    for (const auto& [name, s] : in) {
      if (s.isZero()) continue;
      auto [it, inserted] = mapped.try_emplace(mapping(name), s.clone());
      if (!inserted) it->second.add(s);
    }
    sizes = &mapped;
  }
  if (sizes->empty()) return *sizes;
  std::map<std::string, SizesInt> out;
  SizesInt other{std::vector<int64_t>(n, 0)};
  if (limit <= 0) {
    for (const auto& [name, s] : *sizes) other.add(s);
    if (!other.isZero()) out[std::string(kOtherName)] = other;
    return out;
  }
  for (size_t i = 0; i < n; ++i) {
    std::map<std::string, int64_t> column;
    for (const auto& [name, s] : *sizes) {
      if (i < s.v.size()) column[name] = s.v[i];
    }
    // No mapping is passed because the names are already mapped; a second pass could rename them
    // and break the lookup below.
    for (const auto& [name, size] : GetTopInt(column, nullptr, limit)) {
      // This is either the column's remainder or a real object of that name, whose row the last
      // loop adds to the sum.
      if (name == kOtherName) continue;
      out.try_emplace(name, sizes->at(name));
    }
  }
  for (const auto& [name, s] : *sizes) {
    if (name == kOtherName || !out.contains(name)) other.add(s);
  }
  if (!other.isZero()) out[std::string(kOtherName)] = other;
  return out;
}

}  // namespace qx::metricagent

/*
 * Turns a list of query ids into flags in a lock-guarded map. FillSampleTextWhitelist cuts the
 * text into pieces, parseQueryID picks the number base for each, and Set switches the id on. Get
 * treats an id set to false like one never set.
 */
#include "metricagent/whitelist.h"

#include <charconv>
#include <mutex>
#include <string>

#include "log/log.h"
#include "rt/fmt.h"

namespace qx::metricagent {
namespace {

rt::Result<uint64_t> ParseUint(std::string_view text, int base) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, base);
  // On overflow ptr still moves past all the digits, so 99999999999999999999 is out of range, but
  // with an x after it is invalid syntax.
  if (text.empty() || (ec != std::errc() && ec != std::errc::result_out_of_range) || ptr != end) {
    return rt::Errorf("strconv.ParseUint: parsing %s: invalid syntax", rt::Quote(text));
  }
  if (ec == std::errc::result_out_of_range) {
    return rt::Errorf("strconv.ParseUint: parsing %s: value out of range", rt::Quote(text));
  }
  return v;
}

}  // namespace

void SampleTextWhitelistStore::Set(uint64_t query_id, bool on) {
  std::unique_lock l(mu_);
  whitelist_[query_id] = on;
}

bool SampleTextWhitelistStore::Get(uint64_t query_id) const {
  std::shared_lock l(mu_);
  auto it = whitelist_.find(query_id);
  return it != whitelist_.end() && it->second;
}

void SampleTextWhitelistStore::Clear() {
  std::unique_lock l(mu_);
  whitelist_.clear();
}

SampleTextWhitelistStore& SampleTextWhitelist() {
  // Never deleted, so tasks still running during exit can keep using it.
  static SampleTextWhitelistStore* const store = new SampleTextWhitelistStore();
  return *store;
}

rt::Result<uint64_t> parseQueryID(std::string_view text) {
  if (text.size() == 16) return ParseUint(text, 16);
  auto dec = ParseUint(text, 10);
  // "1f" fails as decimal and reads as 31 in hexadecimal; "0" goes through both readings and ends
  // as a valid 0.
  if (dec.ok() && dec.value() != 0) return dec;
  return ParseUint(text, 16);
}

void FillSampleTextWhitelist(std::string_view text, SampleTextWhitelistStore* store) {
  if (text.empty()) return;
  size_t start = 0;
  while (true) {
    size_t at = text.find(", ", start);
    std::string_view piece =
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    auto id = parseQueryID(piece);
    if (!id.ok()) {
      log::Warnln("Ignoring sample-text-whitelist due to error:", id.error());
      return;
    }
    store->Set(id.value(), true);
    if (at == std::string_view::npos) return;
    // After a trailing separator the next piece is empty, which fails to parse and ends the fill
    // with the warning.
    start = at + 2;
  }
}

}  // namespace qx::metricagent

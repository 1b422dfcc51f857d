// The query ids whose sample texts stay even when sample texts are
// disabled (`sample-text-whitelist`), and the reading of one listed id.
//
// One process-wide store, empty from program start; the set-up fills it
// before the sample tasks start, and the sample sender reads it. Reads take
// the shared lock and writes the exclusive one, so any task may use it.
#ifndef QX_METRICAGENT_WHITELIST_H_
#define QX_METRICAGENT_WHITELIST_H_

#include <cstdint>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "rt/error.h"

namespace qx::metricagent {

class SampleTextWhitelistStore {
 public:
  void Set(uint64_t query_id, bool on);
  // False for an id never set.
  bool Get(uint64_t query_id) const;
  void Clear();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, bool> whitelist_;
};

SampleTextWhitelistStore& SampleTextWhitelist();

// A query id as people copy it: exactly 16 characters are hexadecimal;
// anything else is decimal, and hexadecimal again when the decimal reading
// fails or gives 0. No "0x" prefix. The error is the number parser's
// (`strconv.ParseUint: parsing "zz": invalid syntax`, or "value out of
// range").
rt::Result<uint64_t> parseQueryID(std::string_view text);

// Adds the ids of a whitelist text whose pieces are separated by ", " (a
// comma alone does not separate). Stops at the first piece that does not
// read, with a warning; the ids before it stay.
void FillSampleTextWhitelist(std::string_view text, SampleTextWhitelistStore* store);

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_WHITELIST_H_

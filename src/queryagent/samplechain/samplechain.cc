/*
 * Maps the agent's options to Settings and assembles the filters that judge an event into one
 * chain. New first creates the two filters that can fail and returns their error before it builds
 * the list. The order of the list matters, as a filter receives the result so far and adds to it.
 */
#include "queryagent/samplechain/samplechain.h"

#include <memory>
#include <utility>
#include <vector>

#include "queryagent/drop_unsampled/drop_unsampled.h"
#include "queryagent/eligible/eligible.h"
#include "queryagent/limit/limit.h"
#include "queryagent/long_running/long_running.h"
#include "queryagent/query_error/query_error.h"

namespace qx::samplechain {

Settings FromOptions(const dbagent::Options& o) {
  return Settings{
      .sample_min_family_time = o.sample_min_family_time,
      .sample_interval = o.sample_interval,
      .max_sample_slots = o.max_sample_slots,
      .sample_rate_limit = o.sample_rate_limit,
  };
}

rt::Result<filter::FilterChain> New(const Settings& s, const pattern::PatternFilter* pattern,
                                    probability::Uniform uniform) {
  auto probability = probability::New(s.sample_interval, s.max_sample_slots, std::move(uniform));
  if (!probability.ok()) return probability.error();
  auto limit = limit::New(s.sample_rate_limit);
  if (!limit.ok()) return limit.error();
  std::vector<std::unique_ptr<filter::Filter>> filters;
  filters.push_back(std::make_unique<eligible::EligibleFilter>());
  filters.push_back(long_running::New(s.sample_min_family_time));
  filters.push_back(std::move(probability).value());
  filters.push_back(std::make_unique<query_error::ErrorFilter>());
  // Follows the query-error filter, so that the important samples added there are already in the
  // result the limit judges.
  filters.push_back(std::move(limit).value());
  // Has to follow the filters that grant a sample, or an event they would pick is dropped as
  // unsampled first.
  filters.push_back(std::make_unique<drop_unsampled::DropUnsampledFilter>());
  if (pattern != nullptr) filters.push_back(std::make_unique<pattern::PatternFilter>(*pattern));
  return filter::NewFilterChain(std::move(filters));
}

}  // namespace qx::samplechain

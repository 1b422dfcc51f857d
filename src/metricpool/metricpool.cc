/*
 * Keeps one timestamped value per metric name in a map under a mutex. Update overwrites the entry
 * and stamps it with the pool's clock; Sample copies the fresh entries out and erases the rest in
 * the same pass.
 */
#include "metricpool/metricpool.h"

namespace qx::metricpool {

Pool::Pool(Config cfg)
    : host_id_(cfg.HostID),
      timeout_(cfg.MetricTimeout.count() == 0 ? rt::Duration(std::chrono::seconds(60))
                                              : cfg.MetricTimeout),
      now_(cfg.Now ? std::move(cfg.Now)
                   : TimeProvider([] { return std::chrono::system_clock::now(); })) {}

void Pool::Update(std::string_view name, char type, double value) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = metrics_.find(name);
  if (it == metrics_.end()) it = metrics_.emplace(std::string(name), MetricData{}).first;
  it->second.type = type;
  it->second.value = value;
  // Runs with mu_ held, so the clock function must not call back into the pool.
  it->second.last_updated = now_();
}

telemetry::Sample Pool::Sample() {
  const auto now = now_();
  const auto cutoff = now - timeout_;
  std::lock_guard<std::mutex> l(mu_);
  telemetry::Sample s = telemetry::NewSample();
  s.Host = host_id_;
  s.Timestamp = ts::FromTime(now);
  for (auto it = metrics_.begin(); it != metrics_.end();) {
    // Strictly newer: with a 60 s timeout, a value 59 s old stays and one exactly 60 s old goes.
    if (it->second.last_updated > cutoff) {
      s.Add(it->first, it->second.value, it->second.type);
      ++it;
    } else {
      it = metrics_.erase(it);
    }
  }
  return s;
}

std::unique_ptr<Pool> New(Config cfg) { return std::make_unique<Pool>(std::move(cfg)); }

}  // namespace qx::metricpool

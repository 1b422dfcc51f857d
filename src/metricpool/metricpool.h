// Latest-value pools of metrics, for producers that learn values at
// irregular times and a sender that samples once per tick.
//
// Producers Update the latest value of each metric; Sample returns every
// metric updated less than the timeout ago and forgets the others. There is
// no background expiry. Update and Sample may run on different tasks.
#ifndef QX_METRICPOOL_METRICPOOL_H_
#define QX_METRICPOOL_METRICPOOL_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/telemetry/sample.h"
#include "rt/duration.h"

namespace qx::metricpool {

using TimeProvider = std::function<std::chrono::system_clock::time_point()>;

struct Config {
  uint64_t HostID = 0;
  rt::Duration MetricTimeout{0};  // 0: 60 seconds
  TimeProvider Now;               // absent: the system clock
};

class Pool {
 public:
  explicit Pool(Config cfg);
  // A sample (host, current second) of the fresh values; stale ones are dropped.
  telemetry::Sample Sample();
  void Update(std::string_view name, char type, double value);

 private:
  struct MetricData {
    char type = 0;
    double value = 0;
    std::chrono::system_clock::time_point last_updated;
  };
  std::mutex mu_;
  const uint64_t host_id_;
  const rt::Duration timeout_;
  const TimeProvider now_;
  std::map<std::string, MetricData, std::less<>> metrics_;
};

std::unique_ptr<Pool> New(Config cfg);

}  // namespace qx::metricpool

#endif  // QX_METRICPOOL_METRICPOOL_H_

/*
 * Keeps one process-wide copy of the settings behind a mutex, with a condition variable on which
 * GetVars waits until SetVars or CaptureOff has first created the map.
 */
#include "qx_pgsql_metrics/showall/showall.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace qx::showall {

namespace {

struct Store {
  std::mutex mu;
  std::condition_variable ready;
  std::optional<Vars> vars;  // absent until the first store
};

Store& TheStore() {
  static Store s;
  return s;
}

}  // namespace

void SetVars(const Vars& vars) {
  if (vars.empty()) return;
  Store& s = TheStore();
  {
    std::lock_guard<std::mutex> l(s.mu);
    // An empty map that exists already counts as ready, which is how CaptureOff releases readers
    // without any settings.
    if (!s.vars) s.vars.emplace();
    for (const auto& [k, v] : vars) (*s.vars)[k] = v;
  }
  s.ready.notify_all();
}

void CaptureOff() {
  Store& s = TheStore();
  {
    std::lock_guard<std::mutex> l(s.mu);
    if (!s.vars) s.vars.emplace();
  }
  s.ready.notify_all();
}

Vars GetVars() {
  Store& s = TheStore();
  std::unique_lock<std::mutex> l(s.mu);
  s.ready.wait(l, [&] { return s.vars.has_value(); });
  return *s.vars;
}

namespace testing {
void Reset() {
  Store& s = TheStore();
  std::lock_guard<std::mutex> l(s.mu);
  s.vars.reset();
}
}  // namespace testing

}  // namespace qx::showall

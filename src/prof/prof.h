// Self-profiling for diagnosis: with the option "kind/interval" (for
// example "cpu/30s") the agent collects one profile per interval and
// uploads it to the backend.
//
// Kinds: "cpu" (the CPU profiler's samples of the whole process during the
// interval) and "heap" (the heap profiler's current profile at the end of
// the interval; available when the program is linked with tcmalloc, which
// the sanitizer builds are not). The platform has no profiles of blocked
// tasks, lock contention, task stacks or thread creation, so every other
// kind is refused as a bad profile type.
#ifndef QX_PROF_PROF_H_
#define QX_PROF_PROF_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::prof {

// The backend's profile upload (POST /hosts/<host>/agents/<agent>/profiles/<kind>).
class ProfileSender {
 public:
  virtual ~ProfileSender() = default;
  virtual rt::Error SendProfile(uint64_t host, std::string_view agent, std::string_view kind,
                                const std::string& profile) = 0;
};

// Returns only when it fails: a bad option, or a CPU profile that cannot start.
rt::Error Profile(ProfileSender& sender, uint64_t host, std::string_view agent,
                  std::string_view option);

// True when this build can take heap profiles.
bool HeapProfilerAvailable();

}  // namespace qx::prof

#endif  // QX_PROF_PROF_H_

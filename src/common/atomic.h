// Flags and counters shared between tasks; every access is one atomic
// operation. Set stores the new value and returns the previous one.
#ifndef QX_COMMON_ATOMIC_H_
#define QX_COMMON_ATOMIC_H_

#include <atomic>
#include <cstdint>
#include <memory>

namespace qx::common {

class AtomicBool {
 public:
  explicit AtomicBool(bool initial = false) : v_(initial ? 1 : 0) {}
  bool Get() const { return v_.load() != 0; }
  bool Set(bool v) { return v_.exchange(v ? 1 : 0) != 0; }

 private:
  std::atomic<uint32_t> v_;
};

class AtomicUint64 {
 public:
  explicit AtomicUint64(uint64_t initial = 0) : v_(initial) {}
  uint64_t Get() const { return v_.load(); }
  uint64_t Set(uint64_t v) { return v_.exchange(v); }

 private:
  std::atomic<uint64_t> v_;
};

inline std::shared_ptr<AtomicBool> NewAtomicBool(bool initial) {
  return std::make_shared<AtomicBool>(initial);
}
inline std::shared_ptr<AtomicUint64> NewAtomicUint64(uint64_t initial) {
  return std::make_shared<AtomicUint64>(initial);
}

}  // namespace qx::common

#endif  // QX_COMMON_ATOMIC_H_

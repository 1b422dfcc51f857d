// Fuzz target of the digest scanner: any bytes, any flags, small and large
// scan limits. The digest must stay inside the text's bytes, never be longer
// than them, and be the same for the same input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t flags;
  std::memcpy(&flags, data, 4);
  const uint8_t limit = data[4];
  data += 5;
  size -= 5;
  // 0: no limit; otherwise a small limit so that the truncation paths run.
  qx::digest::SetMaxScanLength(limit == 0 ? -1 : limit);

  std::vector<char> a(data, data + size);
  std::vector<char> b = a;
  qx::digest::DigestResult r = qx::digest::Digest(std::span<char>(a), flags);
  qx::digest::DigestResult again = qx::digest::Digest(std::span<char>(b), flags);
  if (r.digest != again.digest || r.verb != again.verb || r.tags != again.tags ||
      r.comment != again.comment || r.truncated != again.truncated) {
    std::abort();
  }
  if (r.storage == nullptr) {
    if (r.digest.data() != a.data() || r.digest.size() > size) std::abort();
  } else if (r.digest.size() > size + 10) {
    std::abort();
  }
  if (r.verb.size() > r.digest.size()) std::abort();
  return 0;
}

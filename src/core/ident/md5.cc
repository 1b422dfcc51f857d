#include "core/ident/md5.h"

#include <openssl/evp.h>

#include "rt/panic.h"

namespace qx::ident {

namespace {

// The implementation fetched once: handing EVP_md5() to every call makes the
// library look it up again each time, which costs more than hashing a short
// statement. Never freed; the fetched object is immutable and shared.
const EVP_MD* Md5() {
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
  }();
  return md;
}

}  // namespace

std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> sum{};
  unsigned int len = 0;
  // EVP_Digest only fails when the library is out of memory or broken.
  if (EVP_Digest(data.data(), data.size(), sum.data(), &len, Md5(), nullptr) != 1 ||
      len != sum.size()) {
    rt::RaisePanic("md5: digest failed");
  }
  return sum;
}

}  // namespace qx::ident

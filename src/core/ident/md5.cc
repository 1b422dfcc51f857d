#include "core/ident/md5.h"

#include <openssl/evp.h>

#include "rt/panic.h"

namespace qx::ident {

std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) {
  std::array<uint8_t, 16> sum{};
  unsigned int len = 0;
  // EVP_Digest only fails when the library is out of memory or broken.
  if (EVP_Digest(data.data(), data.size(), sum.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != sum.size()) {
    rt::RaisePanic("md5: digest failed");
  }
  return sum;
}

}  // namespace qx::ident

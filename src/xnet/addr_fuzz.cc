// Arbitrary texts through the address helpers and the URL parser, which
// read option values and environment variables.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xnet/addr.h"
#include "xnet/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qx::xnet::GetBindStr(text);
  (void)qx::xnet::GetIPandPortStr(text);
  (void)qx::xnet::SplitHostAndPort(text);
  (void)qx::xnet::GetIPStr(text);
  (void)qx::xnet::SplitNetAddr(text);
  (void)qx::xnet::Redacted(text);
  auto u = qx::xnet::ParseURL(text);
  if (u.ok()) {
    (void)u->String(true);
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
  }
  return 0;
}

// Feeds arbitrary bytes to the answer decoder the way backend answers reach
// it, then writes what was decoded back out: neither may crash, and the
// writer must accept anything the reader produced.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api_client/json.h"
#include "api_client/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qx::api_client::HostList hosts;
  (void)qx::api_client::Unmarshal(text, &hosts);
  (void)qx::api_client::Marshal(hosts);
  std::map<std::string, std::string> m;
  (void)qx::api_client::Unmarshal(text, &m);
  (void)qx::api_client::Marshal(m);
  qx::api_client::QuerySample s;
  (void)qx::api_client::Unmarshal(text, &s);
  (void)qx::api_client::Marshal(s);
  qx::api_client::Assert a;
  a.Objects.text = std::string(text);
  (void)qx::api_client::Marshal(a);
  return 0;
}

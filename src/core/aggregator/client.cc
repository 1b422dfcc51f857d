#include "core/aggregator/client.h"

#include "core/aggregator/dummy_client.h"
#include "core/aggregator/udp_client.h"
#include "core/aggregator/unix_client.h"
#include "rt/fmt.h"

namespace qx::aggregator {

// This platform has Unix-domain stream sockets, so no client returns it;
// the sender still recognises it.
const rt::Error kErrSocketTypeNotSupported = rt::Error::New("socket type not supported by OS");

rt::Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address) {
  if (network == "auto") {
    if (address == kDummyAddress) {
      ClearDummyBuffer();
      return std::unique_ptr<Client>(new DummyClient());
    }
    if (!address.empty() && address.front() == '/') return UnixClient(address);
    return UDPClient("udp", address);
  }
  if (network == "unix") return UnixClient(address);
  return UDPClient(network, address);
}

}  // namespace qx::aggregator

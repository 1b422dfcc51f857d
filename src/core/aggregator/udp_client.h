// The UDP client: one local datagram socket on an ephemeral port, sending
// every Write as one datagram to a destination resolved once, when the
// client is made. Nothing is connected, so an empty datagram "succeeds"
// whether or not anyone listens.
#ifndef QX_CORE_AGGREGATOR_UDP_CLIENT_H_
#define QX_CORE_AGGREGATOR_UDP_CLIENT_H_

#include <sys/socket.h>

#include <memory>
#include <string_view>

#include "core/aggregator/client.h"
#include "rt/error.h"

namespace qx::aggregator {

class UdpClient final : public Client {
 public:
  ~UdpClient() override;
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  rt::Error Close() override;
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  WriteResult Write(std::string_view buf) override;

 private:
  friend rt::Result<std::unique_ptr<Client>> UDPClient(std::string_view, std::string_view);
  UdpClient() = default;

  int fd_ = -1;  // the local datagram socket
  sockaddr_storage dst_{};
  socklen_t dst_len_ = 0;
};

// A UDP client for "host:port" (host a name, an IPv4 address, a bracketed
// IPv6 address or empty for this machine; port a number or a service
// name). `network` is "udp", "udp4" or "udp6".
rt::Result<std::unique_ptr<Client>> UDPClient(std::string_view network, std::string_view address);

}  // namespace qx::aggregator

#endif  // QX_CORE_AGGREGATOR_UDP_CLIENT_H_

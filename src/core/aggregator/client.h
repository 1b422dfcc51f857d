// Transports to the local metrics aggregator behind one interface.
//
// A Client sends byte buffers: one datagram per Write on a packet-oriented
// transport (UDP, the in-memory dummy), or a part of one byte stream
// otherwise (a Unix-domain stream socket, connected on its first write and
// again after Reset). A client belongs to one task; only the Unix-domain
// client locks, because Write, Close and Reset share its connection.
//
// NewClient(network, address) picks the transport. Every caller passes
// network "auto":
//   "STA_test_dummy"  the dummy client (the process-wide buffer is emptied)
//   "/..."            a Unix-domain stream client on that path
//   anything else     a UDP client sending to that host and port
#ifndef QX_CORE_AGGREGATOR_CLIENT_H_
#define QX_CORE_AGGREGATOR_CLIENT_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "rt/error.h"

namespace qx::aggregator {

// Returned by UnixClient where the platform has no Unix-domain stream
// sockets; the sender gives up on such an address without retrying.
extern const rt::Error kErrSocketTypeNotSupported;

// The address that selects the in-memory dummy client.
inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

// Count of bytes written and the error of one Write.
struct WriteResult {
  size_t n = 0;
  rt::Error err;
};

class Client {
 public:
  virtual ~Client() = default;
  // Releases the transport; the client is not written to afterwards.
  virtual rt::Error Close() = 0;
  // True when each Write is one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Drops the current connection, if the transport has one.
  virtual void Reset() = 0;
  // Sends the bytes of `buf` (a whole datagram, or a part of the stream).
  virtual WriteResult Write(std::string_view buf) = 0;
};

// `network` "auto" as above; "unix" for a stream client, or "udp", "udp4",
// "udp6" for a UDP client, whatever the address.
rt::Result<std::unique_ptr<Client>> NewClient(std::string_view network, std::string_view address);

}  // namespace qx::aggregator

#endif  // QX_CORE_AGGREGATOR_CLIENT_H_

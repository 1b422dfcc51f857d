/*
 * Opens a TCP connection to a SOCKS5 proxy through another dialer and asks the proxy to connect on
 * to the destination. Dial gets the raw connection, then Handshake runs the steps on it in wire
 * order: greeting, optional username/password exchange, connect request, reply. The members are
 * only read after construction, so dials can run side by side, each on its own connection. Replies
 * are read with exact lengths, because the bytes that follow the last one belong to the caller.
 */
#include <string>

#include "xnet/proxy/proxy.h"

namespace qx::proxy {
namespace {

// Indexed by the reply code, so the order is fixed. The empty text at 0 marks success: Handshake
// treats any non-empty text as a failure.
const char* const kReplyText[] = {
    "",
    "general failure",
    "connection forbidden",
    "network unreachable",
    "host unreachable",
    "connection refused",
    "TTL expired",
    "command not supported",
    "address type not supported",
};

std::string ReplyText(uint8_t code) {
  return code < std::size(kReplyText) ? kReplyText[code] : "unknown error";
}

// The port as a signed decimal integer, as the platform's Atoi reads it.
bool ParseInt(std::string_view s, long* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // At most 18 digits keeps v below 10^18, which fits a 64-bit long without overflow. A sign is
  // accepted, so "-1" parses here and is turned down later by the range check in Handshake.
  if (s.empty() || s.size() > 18) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

class SOCKS5 : public Dialer {
 public:
  SOCKS5(std::string addr, Auth auth, std::shared_ptr<Dialer> forward)
      : addr_(std::move(addr)), auth_(std::move(auth)), forward_(std::move(forward)) {}

  rt::Result<std::unique_ptr<xnet::Conn>> Dial(std::string_view network,
                                               std::string_view address) override {
    if (network != "tcp" && network != "tcp4" && network != "tcp6") {
      return rt::Error::New("proxy: no support for SOCKS5 proxy connections of type " +
                            std::string(network));
    }
    // The proxy is dialed with network_, plain "tcp", even for a "tcp4" or "tcp6" request.
    auto conn = forward_->Dial(network_, addr_);
    if (!conn.ok()) return conn.error();
    // The connection is closed with *conn on every failure below.
    if (rt::Error err = Handshake(**conn, address)) return err;
    return std::move(*conn);
  }

 private:
  // For failed reads and writes, with the cause appended; At covers answers from the proxy that
  // end the handshake.
  rt::Error Failed(std::string_view what, const rt::Error& err) const {
    return rt::Error::New("proxy: " + std::string(what) + " SOCKS5 proxy at " + addr_ + ": " +
                          err.message());
  }
  rt::Error At(std::string_view what) const {
    return rt::Error::New("proxy: SOCKS5 proxy at " + addr_ + " " + std::string(what));
  }

  rt::Error Handshake(xnet::Conn& conn, std::string_view address) const {
    auto hp = xnet::SplitNetAddr(address);
    if (!hp.ok()) return hp.error();
    const auto& [host, port_text] = *hp;
    long port = 0;
    if (!ParseInt(port_text, &port)) {
      return rt::Error::New("proxy: failed to parse port number: " + port_text);
    }
    if (port < 1 || port > 0xffff) {
      return rt::Error::New("proxy: port number out of range: " + port_text);
    }

    std::string buf;
    buf += '\x05';
    if (!auth_.User.empty() && auth_.User.size() <= 255 && auth_.Password.size() < 256) {
      // The explicit length keeps the zero byte, which would otherwise end the literal. After
      // version 5 go the method count and two methods: 0 for none and 2 for username/password.
      // Longer credentials would not fit their one-byte lengths, so the other branch offers method
      // 0 alone.
      buf += std::string("\x02\x00\x02", 3);
    } else {
      buf += std::string("\x01\x00", 2);
    }
    if (rt::Error err = xnet::WriteAll(conn, buf))
      return Failed("failed to write greeting to", err);
    char reply[4];
    if (rt::Error err = xnet::ReadFull(conn, std::span<char>(reply, 2))) {
      return Failed("failed to read greeting from", err);
    }
    if (reply[0] != 5) {
      return At("has unexpected version " + std::to_string(static_cast<uint8_t>(reply[0])));
    }
    // char may be signed, in which case 255 reads as -1 and would never equal 0xff without the
    // cast.
    if (static_cast<uint8_t>(reply[1]) == 0xff) return At("requires authentication");

    // The username/password exchange runs whenever the proxy picks it, even
    // if it was not offered.
    if (reply[1] == 2) {
      buf.assign(1, '\x01');
      buf += static_cast<char>(auth_.User.size());
      buf += auth_.User;
      buf += static_cast<char>(auth_.Password.size());
      buf += auth_.Password;
      if (rt::Error err = xnet::WriteAll(conn, buf)) {
        return Failed("failed to write authentication request to", err);
      }
      if (rt::Error err = xnet::ReadFull(conn, std::span<char>(reply, 2))) {
        return Failed("failed to read authentication reply from", err);
      }
      if (reply[1] != 0) return At("rejected username/password");
    }

    buf.assign("\x05\x01\x00", 3);
    xnet::IP ip = xnet::GetIP(host);
    if (ip.size == 4) {
      buf += '\x01';
      buf.append(reinterpret_cast<const char*>(ip.bytes.data()), 4);
    } else if (ip.size == 16) {
      buf += '\x04';
      buf.append(reinterpret_cast<const char*>(ip.bytes.data()), 16);
    } else {
      if (host.size() > 255) return rt::Error::New("proxy: destination hostname too long: " + host);
      buf += '\x03';
      buf += static_cast<char>(host.size());
      buf += host;
    }
    // High byte first: port 5432 is 0x1538 and goes out as 0x15, 0x38.
    buf += static_cast<char>(port >> 8);
    buf += static_cast<char>(port & 0xff);
    if (rt::Error err = xnet::WriteAll(conn, buf)) {
      return Failed("failed to write connect request to", err);
    }
    if (rt::Error err = xnet::ReadFull(conn, std::span<char>(reply, 4))) {
      return Failed("failed to read connect reply from", err);
    }
    std::string failure = ReplyText(static_cast<uint8_t>(reply[1]));
    if (!failure.empty()) return At("failed to connect: " + failure);

    // The address in the reply is not used, but it and the port must be read off; otherwise the
    // caller's first Read would return them as if the destination had sent them.
    size_t bytes = 0;
    switch (reply[3]) {
      case 1:
        bytes = 4;
        break;
      case 4:
        bytes = 16;
        break;
      case 3: {
        char len;
        if (rt::Error err = xnet::ReadFull(conn, std::span<char>(&len, 1))) {
          return Failed("failed to read domain length from", err);
        }
        // Through uint8_t a length of 200 stays 200; a signed char would turn it into a huge
        // size_t.
        bytes = static_cast<uint8_t>(len);
        break;
      }
      default:
        return rt::Error::New("proxy: got unknown address type " +
                              std::to_string(static_cast<uint8_t>(reply[3])) +
                              " from SOCKS5 proxy at " + addr_);
    }
    std::string skip(bytes, '\0');
    if (rt::Error err = xnet::ReadFull(conn, std::span<char>(skip.data(), skip.size()))) {
      return Failed("failed to read address from", err);
    }
    if (rt::Error err = xnet::ReadFull(conn, std::span<char>(reply, 2))) {
      return Failed("failed to read port from", err);
    }
    return rt::Error();
  }

  std::string addr_;
  Auth auth_;
  std::shared_ptr<Dialer> forward_;
  const std::string network_ = "tcp";
};

}  // namespace

std::shared_ptr<Dialer> NewSOCKS5(std::string addr, Auth auth, std::shared_ptr<Dialer> forward) {
  return std::make_shared<SOCKS5>(std::move(addr), std::move(auth), std::move(forward));
}

}  // namespace qx::proxy

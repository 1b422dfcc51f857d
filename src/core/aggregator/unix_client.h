// The Unix-domain stream client. It keeps the socket path and connects on
// its first Write; a failed or empty-handed write drops the connection so
// that the next Write connects again (the aggregator may have restarted).
// Write, Close and Reset share the connection under one mutex.
#ifndef QX_CORE_AGGREGATOR_UNIX_CLIENT_H_
#define QX_CORE_AGGREGATOR_UNIX_CLIENT_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/aggregator/client.h"
#include "rt/error.h"

namespace qx::aggregator {

class UnixStreamClient final : public Client {
 public:
  explicit UnixStreamClient(std::string path) : dst_(std::move(path)) {}
  ~UnixStreamClient() override;
  UnixStreamClient(const UnixStreamClient&) = delete;
  UnixStreamClient& operator=(const UnixStreamClient&) = delete;

  // Closes the connection and forgets the path; always succeeds.
  rt::Error Close() override;
  bool IsPacketOriented() const override { return false; }
  // Forgets the connection; the next Write connects again.
  void Reset() override;
  // Writes the whole buffer. Errors: "UnixClient.Write: closed" after
  // Close, "UnixClient.Write: cannot connect" (the connect error as its
  // cause), the write's own error, or a write that made no progress.
  WriteResult Write(std::string_view buf) override;

 private:
  void DropLocked();

  std::mutex mux_;
  std::string dst_;  // empty after Close
  int conn_ = -1;    // absent until the first write
};

// A stream client for the socket at `address` (a path). The path is not
// checked here: the aggregator need not be up yet.
rt::Result<std::unique_ptr<Client>> UnixClient(std::string_view address);

}  // namespace qx::aggregator

#endif  // QX_CORE_AGGREGATOR_UNIX_CLIENT_H_

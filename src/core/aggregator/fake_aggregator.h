// A stand-in for the local metrics aggregator, for tests, benchmarks and
// qx-aggr-print: it listens on a UDP port or a Unix-domain stream socket on
// loopback, keeps every datagram (or every frame of the stream) it receives
// with its arrival time, or hands each to a handler instead, and decodes
// the binary format of encode.h.
#ifndef QX_CORE_AGGREGATOR_FAKE_AGGREGATOR_H_
#define QX_CORE_AGGREGATOR_FAKE_AGGREGATOR_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rt/error.h"

namespace qx::aggregator::fake {

struct Point {
  double value = 0;
  char type = 0;
  std::string name;
};

// One decoded binary datagram or frame.
struct Datagram {
  uint16_t length = 0;
  uint16_t count = 0;
  uint64_t host = 0;
  uint32_t timestamp = 0;
  std::vector<Point> points;
};

// Decodes exactly one datagram: the header's length must be the size of
// `bytes` and the records must fill it.
rt::Result<Datagram> Decode(std::string_view bytes);

// One datagram or frame as it arrived.
struct Packet {
  std::string bytes;
  std::chrono::system_clock::time_point at;
};

class FakeAggregator {
 public:
  // UDP on `address` ("127.0.0.1:0" picks a port).
  static rt::Result<std::unique_ptr<FakeAggregator>> ListenUdp(std::string_view address);
  // A Unix-domain stream socket at `path`; frames are split by their
  // length field.
  static rt::Result<std::unique_ptr<FakeAggregator>> ListenUnix(std::string_view path);
  ~FakeAggregator();
  FakeAggregator(const FakeAggregator&) = delete;
  FakeAggregator& operator=(const FakeAggregator&) = delete;

  // "127.0.0.1:port" for UDP, the path for Unix.
  const std::string& address() const { return address_; }
  // What arrived so far.
  std::vector<Packet> Packets() const;
  size_t PacketCount() const;
  // Waits until at least `n` packets arrived; false after `timeout`.
  bool WaitForPackets(size_t n, std::chrono::milliseconds timeout) const;
  // Unix only: drops every open connection (the aggregator restarting);
  // returns once they are closed.
  void DropConnections();
  // Unix only: connections accepted so far.
  int Connections() const;
  // From now on each packet goes to `handler` (on the listener's own
  // thread) and is not kept.
  void SetHandler(std::function<void(const Packet&)> handler);

 private:
  FakeAggregator() = default;
  void RunUdp();
  void RunUnix();
  void Add(std::string bytes);

  bool unix_ = false;
  int fd_ = -1;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> drop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Packet> packets_;
  std::function<void(const Packet&)> handler_;
};

}  // namespace qx::aggregator::fake

#endif  // QX_CORE_AGGREGATOR_FAKE_AGGREGATOR_H_

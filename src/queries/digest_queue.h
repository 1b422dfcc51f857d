// The digest queue: collectors offer the normalised text of each query they
// meet; the queue uploads each query id's digest to the backend once, in
// batches of one per tick (PUT /queries).
//
//   auto q = queries::NewDigestQueue(500, max_query_slots, obfuscation, api,
//                                    sub.C(), [&] { sub.Unsubscribe(); }, checkin);
//   q->QueueQueryDigest({.Id = id, .Digest = text});   // never blocks
//   ...
//   q->Close();   // once, at shutdown, after the tick channel has closed
//
// Recently accepted ids are remembered in a fixed-capacity LRU set, so
// repeats are ignored. The batch starts at 64 digests, doubles after three
// full batches in a row while more than a batch is still held, and halves on
// every failure. When the backend fails while more than half a queue is
// held, the held digests are dropped and their ids forgotten, so collectors
// offer them again later.
//
// QueueQueryDigest and String may be called from any task. The sender task
// is the only reader of the queue's channel; it ends when the tick channel
// closes (held digests are then dropped) or when it finds the queue closed
// (it then sends what it holds in one last call).
#ifndef QX_QUERIES_DIGEST_QUEUE_H_
#define QX_QUERIES_DIGEST_QUEUE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/records.h"
#include "proto/u64lru/u64lru.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace qx::queries {

// The backend's queries service, as far as the queue uses it.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  virtual rt::Error BulkCreate(const std::vector<api_client::Query>& queries) = 0;
};

enum class QueueStatus : uint8_t {
  kQueued = 1,
  kIgnored = 2,    // no id, no text, or recently accepted
  kQueueFull = 3,  // not remembered: a later offer is accepted once there is room
};

// Records a task's check-in status ("Started", "OK", "Error", "Exited").
using CheckinFunc = std::function<void(std::string_view name, std::string_view status)>;

class DigestQueue {
 public:
  // Use NewDigestQueue, which also starts the sender.
  DigestQueue(int queue_size, uint32_t lru_size, int obfuscation, std::shared_ptr<ApiClient> api,
              std::function<void()> quit, CheckinFunc checkin);

  QueueStatus QueueQueryDigest(api_client::Query q);
  // Closes the queue; no offer may follow.
  void Close();
  // "queue[size]:waiting lru[capacity]:{ids from least to most recently used}"
  std::string String();

  // The sender's body: runs until wait_tick returns false (the tick channel
  // closed) or the queue is found closed.
  void SendDigestsToAPI(const std::function<bool()>& wait_tick);

 private:
  bool Send(std::span<const api_client::Query> batch);
  void Record(std::string_view status);

  const int queue_size_;
  const int obfuscation_;
  std::shared_ptr<ApiClient> api_;
  std::function<void()> quit_;
  CheckinFunc checkin_;
  rt::Chan<api_client::Query> digest_chan_;
  std::mutex dict_mux_;
  u64lru::Lru dict_;  // guarded by dict_mux_
};

// Starts the sender as its own task on ticks, calling quit (when given) as
// it ends.
void StartDigestSender(std::shared_ptr<DigestQueue> q, std::function<bool()> wait_tick);

template <typename Tick>
std::shared_ptr<DigestQueue> NewDigestQueue(int queue_size, uint32_t lru_size, int obfuscation,
                                            std::shared_ptr<ApiClient> api, rt::Chan<Tick> ticks,
                                            std::function<void()> quit,
                                            CheckinFunc checkin = nullptr) {
  auto q = std::make_shared<DigestQueue>(queue_size, lru_size, obfuscation, std::move(api),
                                         std::move(quit), std::move(checkin));
  StartDigestSender(q, [ticks] { return ticks.Recv().has_value(); });
  return q;
}

}  // namespace qx::queries

#endif  // QX_QUERIES_DIGEST_QUEUE_H_

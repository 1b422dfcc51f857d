/*
 * Passes digests from concurrent callers to a single upload loop. QueueQueryDigest checks the id
 * against dict_ and fills digest_chan_ under dict_mux_; on each tick SendDigestsToAPI drains the
 * channel into its own held list and uploads the front of that list through Send. Entries stay in
 * held until an upload succeeds or the backlog is given up. The held list, batch size and streak
 * are locals of the loop, so they need no lock.
 */
#include "queries/digest_queue.h"

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "rt/fmt.h"
#include "rt/task.h"

namespace qx::queries {
namespace {

constexpr std::string_view kTaskName = "SendDigestsToAPI";
constexpr size_t kInitialBatch = 64;
// Full batches in a row before the batch may grow.
constexpr int kStreakToGrow = 3;

}  // namespace

DigestQueue::DigestQueue(int queue_size, uint32_t lru_size, int obfuscation,
                         std::shared_ptr<ApiClient> api, std::function<void()> quit,
                         CheckinFunc checkin)
    : queue_size_(queue_size),
      obfuscation_(obfuscation),
      api_(std::move(api)),
      quit_(std::move(quit)),
      checkin_(std::move(checkin)),
      digest_chan_(static_cast<size_t>(std::max(queue_size, 0))),
      dict_(lru_size) {}

void DigestQueue::Record(std::string_view status) {
  if (checkin_) checkin_(kTaskName, status);
}

QueueStatus DigestQueue::QueueQueryDigest(api_client::Query q) {
  if (q.Id == 0 || q.Digest.empty()) return QueueStatus::kIgnored;
  // Copied out first, because q is moved into the channel before the id is remembered.
  uint64_t id = q.Id;
  // One lock over the check and the enqueue, so racing offers of the same
  // id queue it once.
  std::lock_guard<std::mutex> l(dict_mux_);
  // A repeat also becomes the most recently used id, so queries met often are the last to be
  // forgotten.
  if (dict_.Refresh(id)) return QueueStatus::kIgnored;
  if (!digest_chan_.TrySend(std::move(q))) return QueueStatus::kQueueFull;
  dict_.Push(id);
  return QueueStatus::kQueued;
}

void DigestQueue::Close() { digest_chan_.Close(); }

std::string DigestQueue::String() {
  std::lock_guard<std::mutex> l(dict_mux_);
  return rt::Sprintf("queue[%d]:%d lru[%d]:{%s}", queue_size_, digest_chan_.Len(), dict_.Cap(),
                     dict_.String());
}

bool DigestQueue::Send(std::span<const api_client::Query> batch) {
  if (batch.empty()) return true;
  // BulkCreate takes a vector, so the batch is copied and held keeps its entries for a retry.
  std::vector<api_client::Query> list(batch.begin(), batch.end());
  if (log::Level() >= static_cast<int>(log::LogLevel::kDebug)) {
    for (const api_client::Query& q : list) log::Debugf("-> QueryAPI: %016x", q.Id);
  }
  if (rt::Error err = api_->BulkCreate(list)) {
    log::Warnf("error sending %d digests to the API: %v", list.size(), err);
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", list.size());
  return true;
}

void DigestQueue::SendDigestsToAPI(const std::function<bool()>& wait_tick) {
  Record("Started");
  const size_t cap = static_cast<size_t>(std::max(queue_size_, 0));
  std::vector<api_client::Query> held;
  held.reserve(cap);
  size_t batch = kInitialBatch;
  int streak = 0;
  while (wait_tick()) {
    bool closed = false;
    // Stops at cap held entries and leaves the rest in the channel, where offers see kQueueFull
    // once it fills up too.
    while (held.size() < cap) {
      rt::Received<api_client::Query> r = digest_chan_.TryRecv();
      if (r.status == rt::RecvStatus::kClosed) {
        closed = true;
        break;
      }
      if (!r.ok()) break;
      // Cleared only here, since QueueQueryDigest ignores a query without text.
      if (obfuscation_ >= 2) r.value->Digest.clear();
      held.push_back(std::move(*r.value));
    }
    if (closed) {
      Send(held);
      break;
    }
    if (held.empty()) continue;
    size_t n = std::min(held.size(), batch);
    if (Send(std::span<const api_client::Query>(held.data(), n))) {
      Record("OK");
      held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
      // With a queue of 500 the batch goes 64, 128, 256 and stops there: sending 256 leaves at
      // most 244 held, which is not more than a batch.
      if (n == batch) {
        if (++streak >= kStreakToGrow && held.size() > batch) {
          batch *= 2;
          streak = 0;
        }
      } else {
        streak = 0;
      }
      continue;
    }
    Record("Error");
    if (batch > 1) batch /= 2;
    streak = 0;
    // A backend that keeps failing: forget the backlog rather than retry it
    // forever; collectors offer those queries again.
    if (held.size() > cap / 2) {
      // Collectors use dict_ at the same time, hence the lock. With a queue of 500, 251 held
      // digests are dropped and 250 are kept.
      std::lock_guard<std::mutex> l(dict_mux_);
      for (const api_client::Query& q : held) dict_.Evict(q.Id);
      held.clear();
    }
  }
  // Runs before the last check-in, so whoever quit_ wakes may not see "Exited" yet.
  if (quit_) quit_();
  Record("Exited");
}

// The task's own reference keeps the queue alive until the sender returns.
void StartDigestSender(std::shared_ptr<DigestQueue> q, std::function<bool()> wait_tick) {
  rt::Go(std::string(kTaskName),
         [q = std::move(q), wait_tick = std::move(wait_tick)] { q->SendDigestsToAPI(wait_tick); });
}

}  // namespace qx::queries

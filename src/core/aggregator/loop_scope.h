// What every send loop does around its work: the client it owns, the
// completion token it gives back however it ends, and the self-count point
// it adds to each sample. For the loops' own files only.
#ifndef QX_CORE_AGGREGATOR_LOOP_SCOPE_H_
#define QX_CORE_AGGREGATOR_LOOP_SCOPE_H_

#include <memory>
#include <string>
#include <string_view>

#include "core/aggregator/client.h"
#include "core/aggregator/loop_logger.h"
#include "core/telemetry/telemetry.h"
#include "rt/chan.h"

namespace qx::aggregator {

// Puts 1 on `done` when destroyed, also while a panic unwinds the loop.
// The token is offered without blocking: if one is already there (a loop
// that panicked and was run again), a second would only block this task
// for good while it holds the metric channel's only reader.
class DoneSignal {
 public:
  explicit DoneSignal(rt::Chan<int> done) : done_(std::move(done)) {}
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;
  ~DoneSignal();

 private:
  rt::Chan<int> done_;
};

// The loop's client, made for `address` and closed when the scope ends.
// Failure to make it is fatal through `logger`, a panic without one.
class LoopClient {
 public:
  LoopClient(std::string_view address, Logger* logger);
  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;
  ~LoopClient();
  Client& operator*() const { return *client_; }
  Client* operator->() const { return client_.get(); }

 private:
  std::unique_ptr<Client> client_;
};

// Adds the self-count point to `s` when it has points and `name` is not
// empty (an empty agent name gives an empty `name`).
void AddSelfCount(telemetry::Sample& s, const std::string& name);

// SelfCountName, or empty for an empty agent name.
std::string LoopSelfCountName(std::string_view agent_name);

}  // namespace qx::aggregator

#endif  // QX_CORE_AGGREGATOR_LOOP_SCOPE_H_

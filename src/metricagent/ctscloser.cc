/*
 * Holds one link's channel pair in a mutex-guarded slot that Store fills and Close empties before
 * stopping the link.
 */
#include "metricagent/ctscloser.h"

#include <utility>

namespace qx::metricagent {

void CtsCloser::Store(rt::Chan<bool> exit_request, rt::Chan<bool> exit_completed) {
  auto channels = std::make_shared<ctsChannels>(
      ctsChannels{std::move(exit_request), std::move(exit_completed)});
  std::lock_guard<std::mutex> l(mu_);
  slot_ = std::move(channels);
}

rt::Error CtsCloser::Close() {
  std::shared_ptr<ctsChannels> channels;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Taking the pair out under the lock lets only one of two concurrent calls close the request;
    // the wait then runs unlocked and does not block Store.
    channels = std::exchange(slot_, nullptr);
  }
  if (channels == nullptr) return {};
  channels->exitRequest.Close();
  // Values are not expected on the completion channel; drain any until it
  // closes.
  while (channels->exitCompleted.Recv()) {
  }
  return {};
}

std::shared_ptr<CtsCloser> NewCtsCloser() { return std::make_shared<CtsCloser>(); }

}  // namespace qx::metricagent

// The closer of the local link to the query-capture agent.
//
// The entry opens the link once and keeps the link's two channels here; its
// exit hook calls Close, which asks the link to stop and waits until it has.
// Store and Close may be called from different tasks. The slot is emptied
// by Close, so a second Close (or one before any Store) returns at once.
#ifndef QX_METRICAGENT_CTSCLOSER_H_
#define QX_METRICAGENT_CTSCLOSER_H_

#include <memory>
#include <mutex>

#include "rt/chan.h"
#include "rt/error.h"

namespace qx::metricagent {

struct ctsChannels {
  rt::Chan<bool> exitRequest;    // closed by the link's owner to stop it
  rt::Chan<bool> exitCompleted;  // closed by the link once it has stopped
};

class CtsCloser {
 public:
  CtsCloser() = default;
  CtsCloser(const CtsCloser&) = delete;
  CtsCloser& operator=(const CtsCloser&) = delete;

  // Keeps the channels, replacing any held before.
  void Store(rt::Chan<bool> exit_request, rt::Chan<bool> exit_completed);

  // With channels held: closes the exit request, then waits until the exit
  // completion is closed. Always returns no error.
  rt::Error Close();

 private:
  std::mutex mu_;
  std::shared_ptr<ctsChannels> slot_;
};

// A closer that holds nothing.
std::shared_ptr<CtsCloser> NewCtsCloser();

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_CTSCLOSER_H_

// The fault tracker: lets the agents of one host tell each other about
// faults through files in a shared directory (the log directory).
//
// - The recorder writes every event it receives (an episode this agent
//   opened) as one fault file, `FaultFileName` with the event's UUID for
//   "%s", holding the event as one JSON object and a line feed. The file is
//   written under the name plus ".tmp" (created exclusively, mode 0640) and
//   renamed, so readers never see part of one. Events that started more than
//   `Interlude` before the latest tick are dropped.
// - The watcher lists the directory on every tick and offers each fault
//   file of another agent (a name ending in ".fault" that does not contain
//   `AgentName`) once to its outbound channel, unless the file is older than
//   `Interlude`; it removes each such file on the first tick more than 5 s
//   after it first saw it. Only regular files of at most 64 KiB are read;
//   links are neither followed nor read through, FIFOs never block.
//
// Start runs both as panic-tolerant tasks with check-ins
// "tracker.recordFaults" and "tracker.detectFaults"; when either ends (its
// tick channel or the inbound channel closed) it closes the other's tick
// channel, so both end. The fields must not change after Start.
#ifndef QX_AFD_TRACKER_TRACKER_H_
#define QX_AFD_TRACKER_TRACKER_H_

#include <cstdint>
#include <map>
#include <string>

#include "api_client/records.h"
#include "checkin/checkin.h"
#include "core/polytick/polytick.h"
#include "rt/chan.h"
#include "rt/duration.h"

namespace qx::afd::tracker {

// The largest fault file the watcher reads.
inline constexpr int64_t kMaxFaultFileSize = 64 * 1024;

struct Tracker {
  std::string NotifyDir;
  rt::Duration Interlude{};
  std::string FaultFileName;  // one "%s", for the event's UUID
  uint64_t Host = 0;          // carried, not used here
  std::string AgentName;      // names containing it are this agent's own files
  // Other agents' fault files already handled, with the tick they were
  // first seen on; the watcher's alone.
  std::map<std::string, polytick::Time> FaultsSeen;

  // Starts the recorder on `record`'s ticks and `faults_to_record`, and the
  // watcher on `watch`'s ticks and `faults_seen`; returns at once.
  void Start(polytick::Subscriber record, polytick::Subscriber watch,
             rt::Chan<api_client::Event> faults_to_record, rt::Chan<api_client::Event> faults_seen);

  // The two task bodies; each returns when its channels end.
  void recordFaults(const rt::Chan<polytick::Time>& ticks,
                    const rt::Chan<api_client::Event>& inbound, checkin::State& state) const;
  void detectFaults(const rt::Chan<polytick::Time>& ticks,
                    const rt::Chan<api_client::Event>& outbound, checkin::State& state);

  // The path of the fault file of `uuid`.
  std::string FaultFilePath(const std::string& uuid) const;
  // Writes one event as its fault file; the error says which step failed.
  rt::Error WriteFaultFile(const api_client::Event& e) const;
};

}  // namespace qx::afd::tracker

#endif  // QX_AFD_TRACKER_TRACKER_H_

// The local link to the query-capture agent on this host.
//
// ConnectAgents owns a Unix-socket endpoint, serves one peer at a time and
// runs a fixed list of communication functions on each connection, each in
// its own task:
//
//   auto link = common::ConnectAgents(path, "connectToSniffer", runner,
//                                     {common::GetMetricAgentDataSenderFunc(vars), reader},
//                                     checkin);
//   ...
//   link.exitRequest.Close();   // ask it to stop
//   link.exitCompleted.Recv();  // returns once everything has stopped
//
// A function gets the connection and the connection's restart signal, a
// channel that is only ever closed: when it closes, the function should
// return. What it returns decides what happens next (CommFuncExitcode). A
// new peer replaces the current one; its functions start only once every
// function of the previous connection has returned.
//
// Preparing the endpoint is fatal (exit status 1) when the path names no
// directory, the directory cannot be created, or listening fails.
#ifndef QX_COMMON_LINK_H_
#define QX_COMMON_LINK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/link_socket.h"
#include "rt/chan.h"

namespace qx::common {

enum CommFuncExitcode : uint8_t {
  // Close this connection and stop its other functions; wait for the next peer.
  CommFuncRestart = 0,
  // This function is finished for good; the others keep the connection.
  CommFuncDone = 1,
  // Close the connection and end the whole link (also any other value).
  CommFuncExit = 2,
};

using CommFunc =
    std::function<CommFuncExitcode(const std::shared_ptr<Conn>& conn, rt::Chan<bool> restart)>;

// A close-once signal any number of tasks may close: the first Close closes
// Ch, later ones only count.
struct multicloseChanType {
  rt::Chan<bool> Ch{0};
  std::atomic<uint32_t> exiting{0};

  void Close() {
    if (exiting.fetch_add(1) == 0) Ch.Close();
  }
  bool Closed() const { return exiting.load() != 0; }
};

// Starts body as a task (the panic-tolerant runner in the agent).
using Runner = std::function<void(std::function<void()> body)>;
// Records a task's check-in status ("Started", "OK", "Error", "Exited").
using CheckinFunc = std::function<void(std::string_view name, std::string_view status)>;

struct LinkChannels {
  rt::Chan<bool> exitRequest;    // a value or its closing asks the link to stop
  rt::Chan<bool> exitCompleted;  // closed once the link has stopped
};

// Returns at once; the link runs in a task started by runner (a plain task
// when runner is empty). Check-ins are recorded under checkin_name through
// checkin when both are given.
LinkChannels ConnectAgents(std::string path, std::string checkin_name, Runner runner,
                           std::vector<CommFunc> funcs, CheckinFunc checkin = nullptr);

}  // namespace qx::common

#endif  // QX_COMMON_LINK_H_

#include "common/link.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "common/exit.h"
#include "log/log.h"
#include "rt/select.h"
#include "rt/task.h"

namespace qx::common {
namespace {

using namespace std::chrono_literals;

// Accept errors are logged once per this many, about once a minute under
// persistent failure with the 250 ms pause between attempts.
constexpr uint32_t kAcceptErrorsPerWarning = 240;

struct Link {
  std::string path;
  std::string checkin_name;
  Runner runner;
  CheckinFunc checkin;
  LinkChannels ch;

  std::mutex mu;  // guards the connections, conn_sig and funcs
  std::shared_ptr<Conn> current;
  std::shared_ptr<Conn> previous;
  std::shared_ptr<multicloseChanType> conn_sig;
  std::vector<CommFunc> funcs;  // an emptied slot is a finished function

  rt::WaitGroup wg;  // the pending accept and the running functions
  multicloseChanType link_sig;
  std::shared_ptr<Listener> listener;
  uint32_t accept_errors = 0;

  void Record(std::string_view status) {
    if (!checkin_name.empty() && checkin) checkin(checkin_name, status);
  }
};

// The directory part of path, or nullopt when the path names no directory
// or only the root directory.
std::optional<std::string> SocketDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir == ".") return std::nullopt;
  return dir;
}

void Prepare(Link& l) {
  std::optional<std::string> dir = SocketDir(l.path);
  if (!dir) Fatalln(1, "invalid socket path", l.path);
  rt::Result<bool> removed = RemoveStaleSocket(l.path);
  if (!removed.ok()) Fatalln(1, removed.error());
  if (!removed.value()) {
    if (rt::Error err = MkdirAll(*dir)) Fatalln(1, "error creating run dir:", err);
  }
  rt::Result<std::unique_ptr<Listener>> lis = Listener::Listen(l.path);
  if (!lis.ok()) Fatalln(1, lis.error());
  l.listener = std::move(lis).value();
}

void RunFunction(const std::shared_ptr<Link>& l, size_t slot, std::shared_ptr<Conn> conn,
                 std::shared_ptr<multicloseChanType> sig) {
  CommFunc fn;
  {
    std::lock_guard<std::mutex> g(l->mu);
    fn = l->funcs[slot];
  }
  CommFuncExitcode code = fn(conn, sig->Ch);
  {
    std::lock_guard<std::mutex> g(l->mu);
    switch (code) {
      case CommFuncRestart:
        conn->Close();
        sig->Close();
        break;
      case CommFuncDone:
        // The slot stays: the list is compacted only while no function runs.
        l->funcs[slot] = nullptr;
        if (std::none_of(l->funcs.begin(), l->funcs.end(),
                         [](const CommFunc& f) { return f != nullptr; })) {
          l->link_sig.Close();
        }
        break;
      default:
        conn->Close();
        sig->Close();
        l->link_sig.Close();
        break;
    }
  }
  l->wg.Done();
}

void WatchExit(const std::shared_ptr<Link>& l) {
  bool requested = false;
  rt::Select()
      .Recv(l->ch.exitRequest, [&](std::optional<bool>) { requested = true; })
      .Recv(l->link_sig.Ch)
      .Wait();
  if (requested) l->link_sig.Close();
  {
    std::lock_guard<std::mutex> g(l->mu);
    l->listener->Close();
    if (l->current) l->current->Close();
    if (l->previous) l->previous->Close();
    l->conn_sig->Close();
  }
  l->wg.Wait();
  l->ch.exitCompleted.Close();
}

void AcceptLoop(const std::shared_ptr<Link>& l) {
  while (!l->link_sig.Closed()) {
    {
      std::lock_guard<std::mutex> g(l->mu);
      l->previous = std::move(l->current);
      l->current = nullptr;
      l->wg.Add(1);
    }
    rt::Result<std::shared_ptr<Conn>> accepted = l->listener->Accept();
    rt::Error err;
    {
      std::lock_guard<std::mutex> g(l->mu);
      l->wg.Done();
      if (!accepted.ok()) {
        err = accepted.error();
      } else if (accepted.value() == nullptr) {
        err = rt::Error::New("EOF");
      } else if (l->link_sig.Closed()) {
        accepted.value()->Close();
      } else {
        l->current = accepted.value();
      }
      // A new peer, or an accept error, drops the peer served so far. Its
      // restart signal closes too, so a function waiting on something else
      // (the sender on its channel) stops now instead of taking one more
      // record only to lose it on the closed connection.
      if (l->previous) {
        l->conn_sig->Close();
        l->previous->Close();
      }
    }
    l->wg.Wait();
    {
      std::lock_guard<std::mutex> g(l->mu);
      std::erase_if(l->funcs, [](const CommFunc& f) { return f == nullptr; });
      if (l->funcs.empty()) l->link_sig.Close();
    }
    if (l->link_sig.Closed()) return;
    if (err) {
      l->Record("Error");
      if (++l->accept_errors % kAcceptErrorsPerWarning == 0)
        log::Warnln("error accepting connection:", err);
      rt::Sleep(250ms);
      continue;
    }
    l->Record("OK");
    std::lock_guard<std::mutex> g(l->mu);
    if (l->current == nullptr || l->link_sig.Closed()) continue;
    auto sig = std::make_shared<multicloseChanType>();
    l->conn_sig = sig;
    for (size_t i = 0; i < l->funcs.size(); ++i) {
      l->wg.Add(1);
      l->runner([l, i, conn = l->current, sig] { RunFunction(l, i, conn, sig); });
    }
  }
}

void Body(const std::shared_ptr<Link>& l) {
  l->Record("Started");
  Prepare(*l);
  {
    std::lock_guard<std::mutex> g(l->mu);
    l->conn_sig = std::make_shared<multicloseChanType>();
  }
  rt::Go("ConnectAgents.exitWatcher", [l] { WatchExit(l); });
  AcceptLoop(l);
  l->link_sig.Close();
  l->Record("Exited");
}

}  // namespace

LinkChannels ConnectAgents(std::string path, std::string checkin_name, Runner runner,
                           std::vector<CommFunc> funcs, CheckinFunc checkin) {
  auto l = std::make_shared<Link>();
  l->path = std::move(path);
  l->checkin_name = std::move(checkin_name);
  l->runner = runner ? std::move(runner)
                     : [](std::function<void()> body) { rt::Go("ConnectAgents", std::move(body)); };
  l->checkin = std::move(checkin);
  l->funcs = std::move(funcs);
  l->ch = {rt::Chan<bool>(0), rt::Chan<bool>(0)};
  l->runner([l] { Body(l); });
  return l->ch;
}

}  // namespace qx::common

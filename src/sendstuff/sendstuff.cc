/*
 * Merges maps of changed variables and uploads them on a ticker's schedule. One loop waits for
 * maps and ticks together: a new map re-arms the schedule, a tick sends what is pending, and a
 * successful send pauses the ticks again. The loop's state is local and changed by its own
 * callbacks, so it needs no lock.
 */
#include "sendstuff/sendstuff.h"

#include <atomic>
#include <random>

#include "checkin/checkin.h"
#include "log/log.h"
#include "rt/select.h"

namespace qx::sendstuff {

namespace {
// The "hammered" message is logged once per process.
std::atomic<bool> g_hammered_logged{false};
}  // namespace

rt::Chan<Vars> NewVarsCh() { return rt::Chan<Vars>(kVarsChannelCapacity); }

void SendVarsToAPI(const rt::Chan<Vars>& vars_in, VarsClient& client, uint64_t host,
                   const polytick::Ticker& ticker, std::function<int()> random) {
  if (!random) {
    // Copies of random share one generator through the pointer; the remainder gives 0 to 599.
    random = [rng = std::make_shared<std::mt19937>(std::random_device{}())] {
      return static_cast<int>((*rng)() % 600);
    };
  }
  auto state = checkin::Start("SendVarsToAPI");
  checkin::ExitGuard exit_guard(state);
  polytick::Subscriber sub = ticker.Subscribe("SendVarsToAPI");
  // Unsubscribes on every way out, including a panic that unwinds through here.
  struct Unsubscribe {
    polytick::Subscriber s;
    ~Unsubscribe() { s.Unsubscribe(); }
  } unsubscribe{sub};
  sub.SetPeriod(0, 0);
  rt::Chan<polytick::Time> ticks = sub.C();
  rt::Chan<Vars> vars = vars_in;
  bool input_open = true;
  Vars pending;
  int rearms = 0;
  for (;;) {
    bool done = false;
    rt::Select()
        .Recv(vars,
              [&](std::optional<Vars> m) {
                if (!m) {
                  input_open = false;
                  // A closed channel is always ready, so it would keep the loop spinning; a nil
                  // one never fires. Variables still pending wait for their tick.
                  vars = rt::Chan<Vars>();
                  if (pending.empty()) done = true;
                  return;
                }
                // The latest value of a name wins: work_mem sent as 4MB and then 8MB is uploaded
                // once, as 8MB.
                for (auto& [k, v] : *m) pending[k] = v;
                // After ten re-arms the schedule stands, so a steady stream of maps cannot put off
                // the upload for ever.
                if (m->empty() || rearms >= 10) return;
                if (rearms == 9 && !g_hammered_logged.exchange(true)) {
                  if (pending.size() >= 50) {
                    log::Printf("SendVarsToAPI hammered by %d vars", pending.size());
                  } else {
                    log::Printf("SendVarsToAPI hammered by %v", pending);
                  }
                }
                int r = random();
                // The two arguments always differ by 5, which puts the first tick 5 base ticks
                // away: r = 120 gives 420 and 415.
                sub.SetPeriod(300 + r, 295 + r);
                ++rearms;
              })
        .Recv(ticks,
              [&](std::optional<polytick::Time> t) {
                if (!t) {
                  if (!pending.empty())
                    log::Warnln("exiting SendVarsToAPI with", pending.size(), "unsent variables");
                  done = true;
                  return;
                }
                if (!pending.empty()) {
                  log::Printf("sending %d variables to API", pending.size());
                  int code = 0;  // the client's reply
                  std::string status;
                  rt::Error err = client.ReportVariables(host, pending, &code, &status);
                  // Even 204 counts as a failure and keeps the variables.
                  if (err || code != 200) {
                    state->Error("");
                    if (err) {
                      log::Warnln("error sending variables:", err);
                    } else {
                      log::Warnln("error sending variables:", code, status);
                    }
                    // The period stays as set, so a later tick tries again; the zeroed count lets
                    // new maps postpone that attempt.
                    rearms = 0;
                    return;
                  }
                }
                sub.SetPeriod(0, 0);
                state->Ok();
                pending.clear();
                rearms = 0;
                if (!input_open) done = true;
              })
        .Wait();
    if (done) return;
  }
}

}  // namespace qx::sendstuff

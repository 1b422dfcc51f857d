// qx-afd: replays a recorded throughput and concurrency series through the
// agent's fault detection, to reproduce and tune its detections.
//
//   qx-afd [--detectors=NAMES] [--subtract] [--rates]
//
// NAMES: detector names separated by commas, run in that order (default
// "stall"; for example "stall:disk,pile-up"). Standard input holds one
// observation per line, fields separated by blanks; blank lines and lines
// starting with '#' are skipped:
//
//   TS COUNTER CONC   the throughput counter, then the concurrency, of second TS
//   T TS VALUE        a throughput counter observation
//   C TS VALUE        a concurrency observation
//
// With --rates every line is "RATE CONC": the pair as judged, its time the
// pair's number. --subtract takes the concurrency off the counter, as for a
// PgBouncer. For every judged pair N (from 0) standard output gets
//
//   pair N TS RATE CONC NAME none | fault SEVERITY DIAGNOSTICS   per detector
//   open N #K CATEGORY START DURATION SCORE MESSAGE              per episode opened
//   close N #K CATEGORY START DURATION SCORE MESSAGE             per episode closed
//   count N C                                                    when any closed
//
// and at the end "pairs P" and "ongoing #K CATEGORY START DURATION SCORE"
// per open episode. K numbers episodes from 1 as they open. Numbers print in
// their shortest exact form (30, 1e+06, NaN, +Inf). Exit status 2 for a bad
// argument or detector name, 1 for a malformed line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "afd/fault_detector.h"
#include "log/log.h"
#include "qx_pgsql_metrics/fault.h"
#include "rt/fmt.h"

namespace {

using qx::afd::FaultDetector;
using qx::main::faultObservation;
using qx::main::FaultPair;

constexpr size_t kChannelCapacity = 64;  // more than one pair can open or close

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

bool ParseValue(std::string_view f, double* out) {
  std::string s(f);
  char* end = nullptr;
  errno = 0;
  *out = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && !s.empty();
}

bool ParseTs(std::string_view f, uint32_t* out) {
  if (f.empty() || f.size() > 10 || f.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  uint64_t v = std::strtoull(std::string(f).c_str(), nullptr, 10);
  if (v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

class Replay {
 public:
  Replay(FaultDetector detector, bool subtract)
      : detector_(std::move(detector)),
        pairing_(subtract),
        sinks_{qx::rt::Chan<qx::telemetry::Sample>(kChannelCapacity),
               qx::rt::Chan<qx::api_client::Event>(kChannelCapacity),
               qx::rt::Chan<qx::api_client::Event>(kChannelCapacity), 0,
               subtract ? "host.totals.queries.tput" : "pgsql.status.questions"} {}

  // One input line; the error text for a malformed one.
  std::string Line(std::string_view line, bool rates) {
    std::vector<std::string_view> f = Fields(line);
    if (f.empty() || f[0][0] == '#') return "";
    if (rates) {
      double rate, conc;
      if (f.size() != 2) return "expected RATE CONC";
      if (!ParseValue(f[0], &rate)) return "bad rate " + qx::rt::Quote(f[0]);
      if (!ParseValue(f[1], &conc)) return "bad concurrency " + qx::rt::Quote(f[1]);
      Evaluate(FaultPair{qx::ts::Ts(static_cast<uint32_t>(pairs_)), rate, conc});
      return "";
    }
    uint32_t t;
    double v;
    if (f.size() == 3 && (f[0] == "T" || f[0] == "C")) {
      if (!ParseTs(f[1], &t)) return "bad second " + qx::rt::Quote(f[1]);
      if (!ParseValue(f[2], &v)) return "bad value " + qx::rt::Quote(f[2]);
      faultObservation o{v, qx::ts::Ts(t)};
      Maybe(f[0] == "T" ? pairing_.Throughput(o) : pairing_.Concurrency(o));
      return "";
    }
    if (f.size() != 3) return "expected TS COUNTER CONC, T TS VALUE or C TS VALUE";
    double c;
    if (!ParseTs(f[0], &t)) return "bad second " + qx::rt::Quote(f[0]);
    if (!ParseValue(f[1], &v)) return "bad counter " + qx::rt::Quote(f[1]);
    if (!ParseValue(f[2], &c)) return "bad concurrency " + qx::rt::Quote(f[2]);
    Maybe(pairing_.Throughput(faultObservation{v, qx::ts::Ts(t)}));
    Maybe(pairing_.Concurrency(faultObservation{c, qx::ts::Ts(t)}));
    return "";
  }

  void Finish() {
    Out(qx::rt::Sprintf("pairs %d", pairs_));
    for (const auto& e : detector_.OngoingFaults()) {
      Out(qx::rt::Sprintf("ongoing #%d %s %d %v %v", episodes_[e->UUID], e->Category,
                          static_cast<uint32_t>(e->Start), e->Duration, e->Score));
    }
  }

 private:
  static void Out(const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
  }

  void Maybe(const std::optional<FaultPair>& p) {
    if (p) Evaluate(*p);
  }

  void Evaluate(const FaultPair& p) {
    const int64_t n = pairs_++;
    const std::string head = qx::rt::Sprintf(
        "pair %d %d %v %v", n, static_cast<uint32_t>(p.timestamp), p.rate, p.concurrency);
    qx::main::EvaluateFaultPair(
        detector_, p, sinks_, [&](const std::string& name, const std::optional<qx::afd::Fault>& f) {
          if (f) {
            Out(qx::rt::Sprintf("%s %s fault %v %s", head, name, f->Severity, f->Diagnostics));
          } else {
            Out(qx::rt::Sprintf("%s %s none", head, name));
          }
        });
    for (auto e = sinks_.tracker.TryRecv(); e.ok(); e = sinks_.tracker.TryRecv()) {
      episodes_[e.value->UUID] = static_cast<int>(episodes_.size()) + 1;
      Event("open", n, *e.value);
    }
    for (auto e = sinks_.api.TryRecv(); e.ok(); e = sinks_.api.TryRecv())
      Event("close", n, *e.value);
    for (auto s = sinks_.metrics.TryRecv(); s.ok(); s = sinks_.metrics.TryRecv()) {
      for (const auto& [name, point] : *s.value->Points) {
        Out(qx::rt::Sprintf("count %d %v", n, point.Value));
      }
    }
  }

  void Event(std::string_view what, int64_t n, const qx::api_client::Event& e) {
    Out(qx::rt::Sprintf("%s %d #%d %s %d %v %v %s", what, n, episodes_[e.UUID], e.Category,
                        static_cast<uint32_t>(e.Start), e.Duration, e.Score, e.Message));
  }

  FaultDetector detector_;
  qx::main::FaultPairing pairing_;
  qx::main::FaultSinks sinks_;
  int64_t pairs_ = 0;
  std::map<std::string, int> episodes_;  // UUID -> K
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "qx-afd: %s\nusage: qx-afd [--detectors=NAMES] [--subtract] [--rates]\n",
               why.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qx::log::SetLevel(3);  // the task's own progress lines are not replayed
  std::string detectors = "stall";
  bool subtract = false, rates = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--detectors=", 0) == 0) {
      detectors = std::string(a.substr(12));
    } else if (a == "--subtract") {
      subtract = true;
    } else if (a == "--rates") {
      rates = true;
    } else {
      return Usage("unknown argument " + qx::rt::Quote(a));
    }
  }
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t comma = detectors.find(',', start);
    names.push_back(detectors.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  FaultDetector detector;
  if (qx::rt::Error err = detector.Register(names)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  Replay replay(std::move(detector), subtract);
  std::string line;
  for (int64_t n = 1; std::getline(std::cin, line); ++n) {
    std::string err = replay.Line(line, rates);
    if (!err.empty()) {
      std::fflush(stdout);
      std::fprintf(stderr, "qx-afd: line %lld: %s\n", static_cast<long long>(n), err.c_str());
      return 1;
    }
  }
  replay.Finish();
  return std::fflush(stdout) == 0 ? 0 : 1;
}

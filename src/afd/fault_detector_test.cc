/*
 * Feeds the fault registry hand-made pairs and checks its answers, its lists and the events in
 * them. The episode tests use the pile-up detector, since its answer depends on concurrency alone
 * and the first fault comes at a known pair, the 60th in a row. Feed and Repeat build such runs,
 * while names and scores are checked directly on the free functions. The forwarding test waits in
 * real time and replaces the log sink while it runs.
 */
#include "afd/fault_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "afd/detector/pile_up/pile_up.h"
#include "afd/detector/stall/stall.h"
#include "testbed/log_lines.h"

namespace qx::afd {
namespace {

// The name ":" splits into two empty parts and "stall:disk:x" is not split at all; both are
// refused, with the full name in the error.
TEST(FaultDetectorNames, SplitAndCreate) {
  struct Case {
    const char* name;
    const char* det;
    const char* config;
    const char* kind;  // "stall", "disk", "pile-up" or the error
  } cases[] = {
      {"stall", "stall", "", "stall"},
      {"stall:disk", "stall", "disk", "disk"},
      {"stall:x", "stall", "x", "stall"},
      {"pile-up", "pile-up", "", "pile-up"},
      {"pile-up:x", "pile-up", "x", "pile-up"},
      {"stall:disk:x", "stall:disk:x", "", "afd: unknown detector \"stall:disk:x\""},
      {"stalls", "stalls", "", "afd: unknown detector \"stalls\""},
      {":", "", "", "afd: unknown detector \":\""},
  };
  for (const Case& c : cases) {
    auto [det, config] = splitDetectorAndConfigNames(c.name);
    EXPECT_EQ(det, c.det) << c.name;
    EXPECT_EQ(config, c.config) << c.name;
    auto made = createDetector(c.name);
    std::string kind;
    if (!made.ok()) {
      kind = made.error().message();
    } else if (auto* s = dynamic_cast<stall::Detector*>(made->get())) {
      // Both configurations give the same class, so the grid size tells them apart: 40 models for
      // disk, 25 for the default.
      kind = s->Throughput().Models().size() == 40 ? "disk" : "stall";
    } else if (dynamic_cast<pile_up::Detector*>(made->get())) {
      kind = "pile-up";
    }
    EXPECT_EQ(kind, c.kind) << c.name;
  }
}

// Feeds concurrency values to a registry; throughput is not used by the
// pile-up detector.
std::vector<bool> Feed(FaultDetector& fd, std::vector<double> conc, uint32_t start = 1000) {
  // Time goes up by one per pair, so the pair at index i has time start + i. The detectors' counts
  // carry over from one call to the next.
  std::vector<bool> out;
  for (double c : conc) out.push_back(fd.AddObservation(0, c, start++));
  return out;
}

// Parentheses ask for n copies of v; braces would mean a list of two values.
std::vector<double> Repeat(double v, int n) { return std::vector<double>(n, v); }

TEST(FaultDetector, PileUpAfterSixtyObservationsInARow) {
  FaultDetector fd;
  // An rt::Error tests true when it holds a failure, so ASSERT_FALSE means that Register
  // succeeded.
  ASSERT_FALSE(fd.Register({"pile-up"}));
  std::vector<std::optional<Fault>> seen;
  auto observe = [&](const std::string& name, const std::optional<Fault>& f) {
    EXPECT_EQ(name, "pile-up");
    seen.push_back(f);
  };
  // 99.9 and NaN reset the count.
  std::vector<double> conc = Repeat(100, 59);
  // This splits the highs into runs of 59, 30 and 59, none reaching 60. Without the two resets
  // they would add up to 148 and give faults.
  conc.push_back(99.9);
  conc.insert(conc.end(), 30, 100);
  conc.push_back(std::numeric_limits<double>::quiet_NaN());
  conc.insert(conc.end(), 59, 100);
  for (size_t i = 0; i < conc.size(); ++i) fd.AddObservation(0, conc[i], 1, observe);
  for (const auto& f : seen) EXPECT_FALSE(f.has_value());
  seen.clear();
  // The last run stands at 59, so this pair is the 60th and gives severity 100 / 10 = 10. The next
  // pair is also high and gives 250 / 10 = 25.
  fd.AddObservation(0, 100, 1, observe);
  fd.AddObservation(0, 250, 1, observe);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[0] && seen[1]);
  EXPECT_EQ(seen[0]->Detector, "pile-up");
  EXPECT_EQ(seen[0]->Severity, 10);
  EXPECT_EQ(seen[0]->Diagnostics, "pile-up {c: 100.000000}");
  EXPECT_EQ(seen[1]->Severity, 25);
}

TEST(FaultDetector, EpisodeOpensExtendsAndCloses) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"pile-up"}));
  std::vector<double> conc = Repeat(100, 59);
  // 700 is the 60th high pair and opens the episode with score 70; 900 and 800 extend it. The
  // first 0 closes it and the second finds nothing open.
  conc.insert(conc.end(), {700, 900, 800, 0, 0});
  std::vector<bool> got = Feed(fd, conc);
  // AddObservation is true on every pair with a fault, open episode or not.
  EXPECT_EQ(std::vector<bool>(got.begin() + 59, got.end()),
            (std::vector<bool>{true, true, true, false, false}));
  auto opened = fd.UnrecordedFaults();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(fd.UnrecordedFaults().empty());  // handed out once
  auto ended = fd.EndedFaults();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], opened[0]);  // the same record
  const api_client::Event& e = *ended[0];
  EXPECT_EQ(e.Category, "pile-up");
  // The first fault is at index 59, so the start is 1000 + 59; later faults leave it alone.
  EXPECT_EQ(static_cast<uint32_t>(e.Start), 1059u);
  EXPECT_EQ(e.Duration, 3);
  // The highest of 70, 90 and 80, not the last.
  EXPECT_EQ(e.Score, 90);
  EXPECT_EQ(e.UUID.size(), 32u);
  EXPECT_EQ(e.UUID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(fd.OngoingFaults().empty());
}

TEST(FaultDetector, ListsKeepTheFifteenNewest) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"pile-up"}));
  std::vector<std::string> uuids;
  for (int i = 0; i < 16; ++i) {
    // Just enough pairs for one fault, on the last of them. The 0 fed below closes the episode and
    // clears the count, so the next round needs 60 pairs again.
    Feed(fd, Repeat(100, 60));
    // Read while the episode is open, when it is the one entry in the ongoing list.
    uuids.push_back(fd.OngoingFaults().at(0)->UUID);
    Feed(fd, {0});
  }
  auto opened = fd.UnrecordedFaults();
  auto ended = fd.EndedFaults();
  ASSERT_EQ(opened.size(), 15u);
  ASSERT_EQ(ended.size(), 15u);
  for (size_t i = 0; i < 15; ++i) {
    // Sixteen episodes went through lists of 15, so the first is gone and entry i is episode i +
    // 1.
    EXPECT_EQ(opened[i]->UUID, uuids[i + 1]);
    EXPECT_EQ(ended[i]->UUID, uuids[i + 1]);
  }
}

TEST(FaultDetector, RegisterReplacesOrKeepsTheSet) {
  FaultDetector fd;
  ASSERT_FALSE(fd.Register({"stall:disk", "pile-up"}));
  std::vector<std::string> names;
  // The observer is called in registration order, which makes it a way to read back the registered
  // names.
  fd.AddObservation(0, 0, 1, [&](const std::string& n, const auto&) { names.push_back(n); });
  EXPECT_EQ(names, (std::vector<std::string>{"stall:disk", "pile-up"}));

  // "stall" can be made before "bogus" fails, yet it must not replace anything.
  rt::Error err = fd.Register({"stall", "bogus"});
  EXPECT_EQ(err.message(), "afd: unknown detector \"bogus\"");
  names.clear();
  fd.AddObservation(0, 0, 1, [&](const std::string& n, const auto&) { names.push_back(n); });
  EXPECT_EQ(names, (std::vector<std::string>{"stall:disk", "pile-up"}));

  // A name given twice keeps its first place; its second detector is fresh.
  ASSERT_FALSE(fd.Register({"pile-up", "stall", "pile-up"}));
  names.clear();
  fd.AddObservation(0, 0, 1, [&](const std::string& n, const auto&) { names.push_back(n); });
  EXPECT_EQ(names, (std::vector<std::string>{"pile-up", "stall"}));
}

TEST(FaultDetector, ScoresAreFinite) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1e6 itself is kept, while larger values, infinity and not-a-number become 1e6.
  for (auto [severity, score] :
       {std::pair{7.5, 7.5}, {1e6, 1e6}, {2e6, 1e6}, {inf, 1e6}, {nan, 1e6}}) {
    api_client::Event e = generateEvent(Fault{"stall", 4, severity, ""}, 77);
    EXPECT_EQ(e.Score, score) << severity;
    // Passed on as given; AddObservation is what sets the 1 of a new episode before it calls
    // generateEvent.
    EXPECT_EQ(e.Duration, 4);
    EXPECT_EQ(static_cast<uint32_t>(e.Start), 77u);
  }
  // Equal faults at equal times still get different UUIDs.
  EXPECT_NE(generateEvent({}, 1).UUID, generateEvent({}, 1).UUID);
}

TEST(FaultDetector, ForwardFaultsWaitsAboutHalfASecondInAll) {
  auto lines = std::make_shared<testbed::LogLines>();
  // Captures the warnings, so that the events that could not be sent can be counted and read.
  log::SetSink(lines);
  std::vector<EventPtr> events;
  for (int i = 0; i < 4; ++i) {
    events.push_back(std::make_shared<api_client::Event>());
    events.back()->UUID = "u" + std::to_string(i);
  }
  int changed = 0;
  auto change = [&](api_client::Event& e) {
    ++changed;
    e.Message = "changed";
  };

  // The single place is filled at once and nobody receives, so each send runs to its time limit.
  rt::Chan<api_client::Event> full(1);
  ASSERT_TRUE(full.TrySend({}));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FaultDetector::ForwardFaults(events, full, "tracker", change));
  auto took = std::chrono::steady_clock::now() - start;
  // Four events get 500 / 4 = 125 ms each, about 500 ms together. The lower bound leaves 10 ms of
  // slack; a wait of 500 ms per event would take 2000 ms.
  EXPECT_GE(took, std::chrono::milliseconds(490));
  EXPECT_LT(took, std::chrono::milliseconds(1800));  // not 500 ms per event
  // The change reaches the events that were not delivered too.
  EXPECT_EQ(changed, 4);
  for (const auto& e : events) EXPECT_EQ(e->Message, "changed");
  std::vector<std::string> warned = lines->Take();
  ASSERT_EQ(warned.size(), 4u);
  EXPECT_NE(warned[3].find("unable to send fault event u3 to tracker"), std::string::npos)
      << warned[3];

  // Room for all four events, so they can be sent without a receiver.
  rt::Chan<api_client::Event> room(4);
  EXPECT_TRUE(FaultDetector::ForwardFaults(events, room, "API", change));
  EXPECT_EQ(room.Recv()->UUID, "u0");
  // With no events the call succeeds even on the full channel, as nothing is sent.
  EXPECT_TRUE(FaultDetector::ForwardFaults({}, full, "API", change));
  // The sink is shared by the whole process, so it is put back for the tests that follow.
  log::SetSink(log::StderrSink());
}

}  // namespace
}  // namespace qx::afd

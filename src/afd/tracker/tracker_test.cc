/*
 * Runs the tracker against real files in a temporary directory and checks the files, the events
 * and the log lines that result. Most tests call a loop body directly: Record drives recordFaults
 * on a thread through a list of ticks and events, while the TrackerWatch fixture runs detectFaults
 * for one tick at a time with a chosen time, so that no test has to wait for files to age. The
 * fixture keeps its tracker and channel between ticks, which lets a test follow a file from first
 * sight to removal. The last test goes through Start and checks that both tasks end together.
 */
#include "afd/tracker/tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api_client/json.h"
#include "testbed/child.h"
#include "testbed/log_lines.h"

namespace qx::afd::tracker {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Serves both as AgentName and as the start of FaultFileName, so the watcher takes the files of
// this tracker for its own.
const char* kAgent = "qx-pgsql-metrics";

Tracker NewTracker(const std::string& dir) {
  Tracker t;
  t.NotifyDir = dir;
  // The ages of 119, 121 and more seconds in the tests lie on either side of this limit.
  t.Interlude = seconds(120);
  t.FaultFileName = std::string(kAgent) + "-%s.fault";
  t.Host = 17;
  t.AgentName = kAgent;
  return t;
}

// Group, Digest and Meta keep their defaults, which the expected JSON shows as "", "0" and "". The
// long Score checks that no digit is lost on the way through a file.
api_client::Event StallEvent(uint32_t start) {
  api_client::Event e;
  e.Start = start;
  e.UUID = "0123456789abcdef0123456789abcdef";
  e.Host = 17;
  e.Type = "PostgreSQL Server Stall";
  e.Category = "stall";
  e.Metric = "pgsql.status.questions";
  e.Duration = 1;
  e.Level = "warn";
  e.Score = 53.616273621282886;
  e.Message = "PostgreSQL Server Stall - Duration 1.00s, Severity 53.62";
  return e;
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is in the file on
// return.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  // Directory order is unspecified; sorting lets the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

class LogCapture {
 public:
  // Replaces the process-wide sink, and the destructor puts the stderr sink back, so captures must
  // not overlap.
  LogCapture() : lines_(std::make_shared<testbed::LogLines>()) {
    log::SetSink(lines_);
    log::SetLevel(6);
  }
  ~LogCapture() { log::SetSink(log::StderrSink()); }
  std::vector<std::string> Take() { return lines_->Take(); }
  // The lines of one level ("WARN", "INFO", "DEBUG") that contain `text`.
  int Count(const std::vector<std::string>& lines, std::string_view level, std::string_view text) {
    // Both strings may stand anywhere in the line; an empty text therefore counts every line of
    // the level.
    int n = 0;
    for (const auto& l : lines) {
      if (l.find(level) != std::string::npos && l.find(text) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  std::shared_ptr<testbed::LogLines> lines_;
};

// Runs the recorder over ticks and events sent in order, then ends it.
void Record(const Tracker& t,
            const std::vector<std::variant<polytick::Time, api_client::Event>>& in) {
  // Without a buffer a value is taken before the next one is sent, so the recorder's select cannot
  // swap ticks and events.
  rt::Chan<polytick::Time> ticks(0);
  rt::Chan<api_client::Event> inbound(0);
  auto state = checkin::Start("tracker.recordFaults");
  std::thread task([&] { t.recordFaults(ticks, inbound, *state); });
  for (const auto& v : in) {
    if (auto* tick = std::get_if<polytick::Time>(&v)) {
      ticks.Send(*tick);
    } else {
      inbound.Send(std::get<api_client::Event>(v));
    }
  }
  // Closing the ticks ends the loop. The join then waits for the last event, so its file is there
  // when Record returns.
  ticks.Close();
  task.join();
}

TEST(TrackerRecord, WritesOneFaultFile) {
  testbed::TempDir dir;
  Tracker t = NewTracker(dir.path());
  // Under this mask, creation alone would turn 0640 into 0600; the mode checked below comes from
  // fchmod.
  mode_t old = ::umask(077);  // the file's mode does not depend on it
  uint32_t now = ts::Now();
  Record(t, {polytick::Time(std::chrono::system_clock::now()), StallEvent(now)});
  ::umask(old);
  const std::string name = "qx-pgsql-metrics-0123456789abcdef0123456789abcdef.fault";
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{name});
  const std::string path = dir.path() + "/" + name;
  // Pins the exact bytes: member order, the digest as a string and the closing line feed.
  EXPECT_EQ(Read(path), "{\"start\":" + std::to_string(now) +
                            ",\"uuid\":\"0123456789abcdef0123456789abcdef\",\"host\":17,\"type\":"
                            "\"PostgreSQL Server Stall\",\"category\":\"stall\",\"group\":\"\","
                            "\"metric\":\"pgsql.status.questions\",\"duration\":1,\"level\":"
                            "\"warn\",\"score\":53.616273621282886,\"digest\":\"0\",\"message\":"
                            "\"PostgreSQL Server Stall - Duration 1.00s, Severity 53.62\","
                            "\"meta\":\"\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Reads the file back and compares both events in their JSON form, which covers each written
  // member at once.
  api_client::Event back;
  ASSERT_FALSE(api_client::Unmarshal(Read(path), &back));
  EXPECT_EQ(api_client::Marshal(back).value(), api_client::Marshal(StallEvent(now)).value());
}

TEST(TrackerRecord, DropsWhatCannotOrNeedNotBeWritten) {
  testbed::TempDir dir;
  Tracker t = NewTracker(dir.path());
  LogCapture logs;
  auto now = std::chrono::system_clock::now();
  uint32_t secs = ts::FromTime(now);

  // Too old after a tick; before the first tick nothing is too old.
  api_client::Event early = StallEvent(secs - 200);
  early.UUID = "aa";
  // At a limit of 120 s, a start 121 s back is dropped and one 119 s back is kept. Exactly 120 s
  // is not tried, since starts are whole seconds and the fraction in the tick would decide.
  api_client::Event old = StallEvent(secs - 121);
  old.UUID = "bb";
  api_client::Event edge = StallEvent(secs - 119);
  edge.UUID = "cc";
  // A stale temporary file (or a link planted in its place) is never
  // written through.
  Write(dir.path() + "/qx-pgsql-metrics-dd.fault.tmp", "stale");
  fs::create_symlink(dir.path() + "/target", dir.path() + "/qx-pgsql-metrics-ee.fault.tmp");
  api_client::Event stale = StallEvent(secs);
  stale.UUID = "dd";
  api_client::Event linked = StallEvent(secs);
  linked.UUID = "ee";
  Record(t, {early, polytick::Time(now), old, edge, stale, linked});

  // "bb" was too old. For "dd" and "ee" the existing temporary names made the exclusive create
  // fail, and both stay in place because the recorder removes only what it created.
  EXPECT_EQ(
      Names(dir.path()),
      (std::vector<std::string>{"qx-pgsql-metrics-aa.fault", "qx-pgsql-metrics-cc.fault",
                                "qx-pgsql-metrics-dd.fault.tmp", "qx-pgsql-metrics-ee.fault.tmp"}));
  // Creating through the dangling link would have made this file.
  EXPECT_FALSE(fs::exists(dir.path() + "/target"));
  auto lines = logs.Take();
  EXPECT_EQ(logs.Count(lines, "DEBUG", "fault is too old, ignoring: api_client.Event{"), 1);
  EXPECT_EQ(logs.Count(lines, "WARN", "file exists"), 2);

  // A missing directory: a warning, and the task goes on.
  Tracker gone = NewTracker(dir.path() + "/missing");
  // Two events, so that the second warning proves the loop outlived the first failure.
  Record(gone, {StallEvent(secs), StallEvent(secs)});
  EXPECT_EQ(logs.Count(logs.Take(), "WARN", "no such file or directory"), 2);
}

class TrackerWatch : public ::testing::Test {
 protected:
  // The channel holds one event, so a second delivery in the same tick would be refused.
  TrackerWatch() : t_(NewTracker(dir_.path())), out_(1) {}

  // One watcher pass per tick time.
  void Tick(polytick::Time now) {
    // The one-place buffer takes the tick before anyone receives. After the close, detectFaults
    // handles that tick and returns, all on the test's own thread, so its effects can be checked
    // at once.
    rt::Chan<polytick::Time> ticks(1);
    ticks.Send(now);
    ticks.Close();
    t_.detectFaults(ticks, out_, *state_);
  }
  std::vector<api_client::Event> Taken() {
    std::vector<api_client::Event> got;
    // Empties the channel without waiting, which also makes room for the next tick.
    for (auto e = out_.TryRecv(); e.ok(); e = out_.TryRecv()) got.push_back(*e.value);
    return got;
  }
  std::string Path(const std::string& name) { return dir_.path() + "/" + name; }
  std::string PeerFile(const std::string& name, uint32_t start) {
    api_client::Event e = StallEvent(start);
    // The file name doubles as UUID, so a received event tells which file it came from.
    e.UUID = name;
    Write(Path(name), api_client::Marshal(e).value() + "\n");
    return name;
  }
  void Age(const std::string& name, int seconds_old) {
    struct timeval tv[2] = {};
    gettimeofday(&tv[0], nullptr);
    tv[0].tv_sec -= seconds_old;
    tv[1] = tv[0];
    // lutimes would change a link itself and not its target; tv holds the access time, then the
    // modification time.
    ASSERT_EQ(::lutimes(Path(name).c_str(), tv), 0);
  }

  testbed::TempDir dir_;
  Tracker t_;
  rt::Chan<api_client::Event> out_;
  std::shared_ptr<checkin::State> state_ = checkin::Start("tracker.detectFaults");
  LogCapture logs_;
};

TEST_F(TrackerWatch, DeliversOtherAgentsFilesOnceAndRemovesThem) {
  auto now = std::chrono::system_clock::now();
  const std::string fresh = PeerFile("qx-peer-agent-fresh.fault", ts::FromTime(now));
  const std::string old = PeerFile("qx-peer-agent-old.fault", ts::FromTime(now) - 500);
  // The watcher goes by the file's modification time, not by the event's start: 121 s is past the
  // 120 s limit.
  Age(old, 121);
  const std::string own = PeerFile("qx-pgsql-metrics-own.fault", 1);
  Age(own, 1000);
  // Ends in ".faults", so the suffix test passes it over and it is never removed.
  const std::string other = PeerFile("qx-peer-agent.faults", 1);
  Write(Path("qx-peer-agent-bad.fault"), "{\"start\": oops <secret>");

  Tick(now);
  auto got = Taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].UUID, fresh);
  EXPECT_EQ(got[0].Score, 53.616273621282886);
  auto lines = logs_.Take();
  EXPECT_EQ(logs_.Count(lines, "INFO", "acknowledged fault " + fresh), 1);
  ASSERT_EQ(logs_.Count(lines, "WARN",
                        "Couldn't unmarshall JSON for fault file qx-peer-agent-bad.fault: "),
            1);
  // The warning must carry the tracker's own short text and nothing from the broken file.
  for (const auto& l : lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  EXPECT_EQ(state_->Get(), "OK");

  // Nothing again within 5 s; everything handled goes on the first tick after.
  Tick(now + seconds(5));
  EXPECT_TRUE(Taken().empty());
  // Exactly 5 s is not yet more than 5 s, so all five files remain.
  EXPECT_EQ(Names(dir_.path()).size(), 5u);
  Tick(now + seconds(6));
  EXPECT_TRUE(Taken().empty());
  // The old and the malformed file go as well, since they were marked as seen before they were
  // judged.
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{other, own}));
  EXPECT_EQ(logs_.Count(logs_.Take(), "WARN", ""), 0);
  EXPECT_TRUE(t_.FaultsSeen.empty());
}

TEST_F(TrackerWatch, ReadsOnlySmallRegularFilesWithoutFollowingLinks) {
  auto now = std::chrono::system_clock::now();
  // The ".json" ending keeps the target itself out of the watcher's sight, so only the link could
  // deliver it.
  const std::string target = PeerFile("qx-peer-agent-target.json", ts::FromTime(now));
  fs::create_symlink(Path(target), Path("qx-peer-agent-a-link.fault"));
  ASSERT_EQ(::mkfifo(Path("qx-peer-agent-b-fifo.fault").c_str(), 0600), 0);
  // 100 KiB of blanks before a valid object: only the 64 KiB limit can reject it.
  Write(Path("qx-peer-agent-c-big.fault"), std::string(100 * 1024, ' ') + "{}");
  ASSERT_EQ(::mkdir(Path("qx-peer-agent-d-dir.fault").c_str(), 0700), 0);
  const std::string valid = PeerFile("qx-peer-agent-e.fault", ts::FromTime(now));

  Tick(now);
  auto got = Taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].UUID, valid);
  auto lines = logs_.Take();
  for (const char* name : {"a-link", "b-fifo", "c-big", "d-dir"}) {
    EXPECT_EQ(logs_.Count(lines, "WARN", std::string("qx-peer-agent-") + name + ".fault"), 1)
        << name;
  }
  Tick(now + seconds(6));
  // The link itself is removed, never what it points to; the directory
  // cannot be removed and stays (logged at debug level).
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"qx-peer-agent-d-dir.fault", target}));
}

TEST_F(TrackerWatch, FullChannelOffersAgainOnEveryTick) {
  auto now = std::chrono::system_clock::now();
  const std::string name = PeerFile("qx-peer-agent-x.fault", ts::FromTime(now));
  // Takes the only place in the channel, so each offer below is refused.
  ASSERT_TRUE(out_.TrySend({}));
  // Each refused offer drops the name from FaultsSeen, so its 5 s start afresh and the file still
  // exists after ticks 0 to 7.
  for (int i = 0; i < 8; ++i) Tick(now + seconds(i));
  EXPECT_EQ(logs_.Count(logs_.Take(), "DEBUG", "couldn't send fault notification to channel"), 8);
  EXPECT_TRUE(fs::exists(Path(name)));
  Taken();
  Tick(now + seconds(8));
  ASSERT_EQ(Taken().size(), 1u);
  // First accepted at 8 s, so at 14 s it has been known for 6 s and is removed.
  Tick(now + seconds(14));
  EXPECT_FALSE(fs::exists(Path(name)));
}

TEST_F(TrackerWatch, UnlistableDirectoryIsAnErrorOnEveryTick) {
  t_.NotifyDir = dir_.path() + "/missing";
  Tick(std::chrono::system_clock::now());
  EXPECT_EQ(state_->Get(), "Error");
  EXPECT_EQ(logs_.Count(logs_.Take(), "WARN", "no such file or directory"), 1);
  // The directory is opened by name on each tick, so the next one succeeds and clears the error
  // state.
  t_.NotifyDir = dir_.path();
  Tick(std::chrono::system_clock::now());
  EXPECT_EQ(state_->Get(), "OK");
}

TEST(Tracker, EitherTaskEndingEndsBoth) {
  testbed::TempDir dir;
  rt::Chan<polytick::Time> feeder(0);
  polytick::Ticker ticker = polytick::NewManual(feeder);
  Tracker t = NewTracker(dir.path());
  rt::Chan<api_client::Event> to_record(5), seen(5);
  // No tick is ever fed, so the event below is written on the strength of the inbound channel
  // alone.
  t.Start(ticker.Subscribe("faultTracker1"), ticker.Subscribe("faultTracker2"), to_record, seen);
  api_client::Event e = StallEvent(ts::Now());
  to_record.Send(e);
  const std::string path = t.FaultFilePath(e.UUID);
  EXPECT_TRUE(testbed::WaitUntil([&] { return fs::exists(path); }, std::chrono::seconds(5)));
  // Ends the recorder, which closes the watcher's ticks; each task then drops its own
  // subscription.
  to_record.Close();
  EXPECT_TRUE(testbed::WaitUntil(
      [&] {
        return !ticker.IsSubscribed("faultTracker1") && !ticker.IsSubscribed("faultTracker2");
      },
      std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qx::afd::tracker

// The RDS log reader against a scripted stand-in of the RDS log API.
#include "aws/slowlog/slowlog.h"

#include <deque>
#include <mutex>

#include "gtest/gtest.h"
#include "rt/task.h"
#include "testbed/child.h"
#include "testbed/log_lines.h"

namespace qx::slowlog {
namespace {

using namespace std::chrono_literals;

// A whole number of seconds, so the tests can write the cutoff sent with a list request as plain
// arithmetic: (1700000000 - 60) * 1000 milliseconds for the last minute.
const auto kNow = std::chrono::system_clock::time_point(1700000000s);
Clock FixedClock() {
  return [] { return kNow; };
}

// A reply with all three optional fields set. A test that needs a field missing resets it on the
// result.
aws::DownloadDBLogFilePortionOutput Portion(std::string data, std::string marker,
                                            bool pending = false) {
  return {std::move(data), pending, std::move(marker)};
}
// The refusal that makes the reader ask for fewer lines and then skip ahead. The status code and
// the request ID "r" come back in the error text that the skip test compares in full.
rt::Error Binary() {
  return aws::NewAPIError({"InvalidParameterValue",
                           "This file contains binary data and should be downloaded instead of "
                           "viewed.",
                           400, "r"});
}

// Answers downloads from a script; the file lists from two fixed lists.
// When the script runs out it closes `stop`.
class FakeLogAPI : public aws::RDSAPI {
 public:
  std::vector<aws::DBLogFile> minute, hours;
  std::deque<rt::Result<aws::DownloadDBLogFilePortionOutput>> script;
  std::function<void(size_t)> before_download;  // called with the download's index
  rt::Signal stop;

  // Guards the two records below, because the reader calls the API from its own task.
  std::mutex mu;
  std::vector<aws::DescribeDBLogFilesInput> lists;
  std::vector<aws::DownloadDBLogFilePortionInput> downloads;

  rt::Result<std::vector<aws::DBLogFile>> DescribeDBLogFiles(
      const aws::DescribeDBLogFilesInput& in) override {
    std::lock_guard<std::mutex> l(mu);
    lists.push_back(in);
    // The request size tells the two lookups apart: getSlowlogFilename asks for 1 record,
    // getSlowlogFilenameHash for 10.
    return in.MaxRecords == 1 ? minute : hours;
  }
  rt::Result<aws::DownloadDBLogFilePortionOutput> DownloadDBLogFilePortion(
      const aws::DownloadDBLogFilePortionInput& in) override {
    size_t index;
    {
      std::lock_guard<std::mutex> l(mu);
      downloads.push_back(in);
      index = downloads.size() - 1;
    }
    // Runs after the request is recorded and with mu released, so a hook can act between two
    // downloads, for example by offering a reset before the reader sees the reply.
    if (before_download) before_download(index);
    if (script.empty()) {
      // Closing stop makes the reader return at its next wait. The request that finds the script
      // empty is already recorded, so a run with 8 replies shows 9 downloads, the last one with
      // the marker the reader had reached.
      stop.Close();
      return Portion("", "1:0");
    }
    auto r = script.front();
    script.pop_front();
    return r;
  }
  rt::Result<std::vector<aws::DBInstance>> DescribeDBInstances(const std::string&) override {
    return rt::Error::New("unused");
  }
  rt::Result<std::vector<aws::DBCluster>> DescribeDBClusters(const std::string&) override {
    return rt::Error::New("unused");
  }
  rt::Result<std::vector<aws::ResourceTag>> ListTagsForResource(const std::string&) override {
    return rt::Error::New("unused");
  }
};

aws::DBLogFile File(const std::string& name, int64_t written) { return {name, written, 100}; }

struct ReaderRun {
  std::vector<std::string> lines;
  std::vector<std::string> log;
};

// Runs the reader until the script is used up.
ReaderRun RunReader(FakeLogAPI& api, const rt::Chan<bool>& reset = rt::Chan<bool>(1)) {
  auto sink = std::make_shared<testbed::LogLines>();
  log::SetSink(sink);
  // Nothing receives until the reader has returned, so the buffer must hold every line of a run; a
  // full channel would block the reader.
  rt::Chan<std::string> lines(10000);
  // The sleep does nothing, so back-off and polling take no time. The reader shares api.stop with
  // the fake, which is how an empty script ends it.
  ReaderDeps deps{[](rt::Duration) {}, FixedClock(), api.stop};
  rt::Signal done;
  rt::Go("FetchSlowLogFromRDS", [&] {
    FetchSlowLogFromRDS(lines, reset, api, "mydb", "us-east-1", 10000, "", "postgresql", deps);
    done.Close();
  });
  // done closes after FetchSlowLogFromRDS has returned, so the lines and log messages collected
  // below are complete.
  EXPECT_TRUE(done.WaitFor(10s));
  log::SetSink(log::StderrSink());
  ReaderRun r;
  for (;;) {
    // TryRecv doesn't wait, and the first failed receive means the channel is drained.
    auto l = lines.TryRecv();
    if (!l.ok()) break;
    r.lines.push_back(*l.value);
  }
  for (std::string& l : sink->Take()) {
    // Cuts the log prefix off so that tests compare only the message. In "[INFO] pid[12] text", "]
    // pid[" is found at 5, the search from 11 finds the next "] " at 13, and the message starts at
    // 15. A line without the prefix is kept from its start.
    size_t at = l.find("] pid[");
    size_t msg = at == std::string::npos ? 0 : l.find("] ", at + 6) + 2;
    std::string text = l.substr(msg);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    r.log.push_back(text);
  }
  return r;
}

// Matches a whole message, not a part of one.
bool Has(const std::vector<std::string>& log, const std::string& text) {
  return std::find(log.begin(), log.end(), text) != log.end();
}

TEST(GetSlowLogFromRDSTest, CompleteLinesAndMarkers) {
  struct Case {
    std::string asked;
    aws::DownloadDBLogFilePortionOutput reply;
    std::string data, marker;
    fileIndex pos;
  };
  // A cut-off last line is left for the next download: "a\nb\npart" asked at 100 keeps 4 bytes, so
  // the marker becomes 104 although the reply says 108. Data without a line feed, or with one only
  // at its start, is passed on whole with the reply's marker. The truncation notice also drops the
  // line before it, leaving "a\n" and 100 + 2. Asked with "" or "0" there is no offset to count
  // from, so the reply's marker stands.
  for (const Case& c : {
           Case{"1:100", Portion("a\nb\npart", "1:108"), "a\nb", "1:104", {1, 104}},
           Case{"1:100", Portion("whole", "1:105"), "whole", "1:105", {1, 105}},
           Case{"1:100", Portion("\nrest", "1:105"), "\nrest", "1:105", {1, 105}},
           Case{"1:100",
                Portion("a\nb\n [Your log message was truncated]\n", "1:140"),
                "a",
                "1:102",
                {1, 102}},
           Case{"", Portion("last\n", "3:500"), "last", "3:500", {3, 500}},
           Case{"0", Portion("x\ny\n", "4:4"), "x\ny", "4:4", {4, 4}},
           Case{"1:1128", Portion("c\nd", "1:1131"), "c", "1:1130", {1, 1130}},
           Case{"1:100", Portion("a\n", "2:2"), "a", "2:2", {2, 2}},  // the next file
           // An offset past 64 bits is not adjusted to.
           Case{"1:9223372036854775800",
                Portion("abcdefghij\nk", "1:9223372036854775807"),
                "abcdefghij",
                "1:9223372036854775807",
                {1, 9223372036854775807}},
       }) {
    // A new fake for each case, so downloads[0] is the request of this case.
    FakeLogAPI api;
    api.script = {c.reply};
    std::string marker = c.asked;
    fileIndex pos;
    auto p = getSlowLogFromRDS(api, "error/postgresql.log.1", "mydb", 10000, &pos, &marker);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->data, c.data) << c.asked << " " << *c.reply.LogFileData;
    EXPECT_EQ(marker, c.marker) << c.asked << " " << *c.reply.LogFileData;
    EXPECT_EQ(pos, c.pos);
    // An empty marker is sent as no marker at all, together with a line count of 1 in place of the
    // 10000 passed in.
    EXPECT_EQ(api.downloads[0].Marker.has_value(), !c.asked.empty());
    EXPECT_EQ(api.downloads[0].NumberOfLines, c.asked.empty() ? 1 : 10000);
  }
}

TEST(GetSlowLogFromRDSTest, BadRepliesLeaveTheMarker) {
  struct Case {
    rt::Result<aws::DownloadDBLogFilePortionOutput> reply;
    std::string want;
  };
  // The copies are made before any reset, so each of the three replies lacks exactly one field.
  aws::DownloadDBLogFilePortionOutput no_data = Portion("", "1:1"), no_pending = no_data,
                                      no_marker = no_data;
  no_data.LogFileData.reset();
  no_pending.AdditionalDataPending.reset();
  no_marker.Marker.reset();
  // A reply's marker must have exactly two numbers. 99999999999 fails because the file ID has to
  // fit an int, and "1:" because its offset is empty.
  for (const Case& c : {
           Case{no_data, "LogFileData is nil"},
           Case{no_pending, "AdditionalDataPending is nil"},
           Case{no_marker, "Marker is nil"},
           Case{Portion("a", "12"), "Marker format not recognized"},
           Case{Portion("a", "1:2:3"), "Marker format not recognized"},
           Case{Portion("a", "x:2"), "Atoi parsing \"x\": invalid syntax"},
           Case{Portion("a", "99999999999:2"), "Atoi parsing \"99999999999\": value out of range"},
           Case{Portion("a", "1:"), "ParseInt parsing \"\": invalid syntax"},
           Case{Binary(), "InvalidParameterValue: This file contains binary data"},
       }) {
    FakeLogAPI api;
    api.script = {c.reply};
    std::string marker = "1:100";
    fileIndex pos{1, 100};
    auto p = getSlowLogFromRDS(api, "f", "mydb", 10000, &pos, &marker);
    ASSERT_FALSE(p.ok());
    // rfind with position 0 tests for a prefix, since the binary data error goes on with more
    // text, the status code and the request ID.
    EXPECT_EQ(p.error().message().rfind("DownloadDBLogFilePortion failed: " + c.want, 0), 0u)
        << p.error().message();
    EXPECT_EQ(marker, "1:100");
    EXPECT_EQ(pos, (fileIndex{1, 100}));
  }
}

TEST(IncrementMarkerTest, OnlyTheTwoNumberForm) {
  // 104 + 1024 gives 1128. In the last case the sum would pass the largest 64-bit value,
  // 9223372036854775807, so the marker is refused and stays as it was.
  for (auto [in, ok, out] : std::vector<std::tuple<std::string, bool, std::string>>{
           {"1:104", true, "1:1128"},
           {"", false, ""},
           {"0", false, "0"},
           {"1:x", false, "1:x"},
           {"1:2:3", false, "1:2:3"},
           {"1:9223372036854775000", false, "1:9223372036854775000"}}) {
    std::string m = in;
    EXPECT_EQ(incrementMarker(&m, 1024), ok) << in;
    EXPECT_EQ(m, out);
  }
}

TEST(FileListTest, NewestTwoAndErrors) {
  FakeLogAPI api;
  // b and c share the newest time and a is older, so a must appear in neither result.
  api.hours = {File("error/postgresql.log.a", 5), File("error/postgresql.log.b", 9),
               File("error/postgresql.log.c", 9)};
  auto h = getSlowlogFilenameHash(api, "mydb", "postgresql", FixedClock());
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->first, "error/postgresql.log.berror/postgresql.log.c");  // equal times: as listed
  EXPECT_EQ(h->second, "error/postgresql.log.b");
  // Times go to the API in milliseconds: three hours before the fixed clock is 1699989200000.
  EXPECT_EQ(api.lists[0].FileLastWritten, (1700000000 - 3 * 3600) * 1000LL);
  EXPECT_EQ(api.lists[0].MaxRecords, 10);
  EXPECT_EQ(api.lists[0].FilenameContains, "postgresql");

  // Ten files, as many as the request's MaxRecords, already count as too many.
  api.hours.assign(10, File("f", 1));
  EXPECT_EQ(getSlowlogFilenameHash(api, "mydb", "postgresql", FixedClock()).error().message(),
            "DescribeDBLogFiles returned too many files");
  api.hours.clear();
  EXPECT_EQ(getSlowlogFilenameHash(api, "mydb", "postgresql", FixedClock()).error().message(),
            "DescribeDBLogFiles returned no files");
  EXPECT_EQ(getSlowlogFilename(api, "mydb", FixedClock()).error().message(),
            "DescribeDBLogFiles returned no files");
  EXPECT_EQ(api.lists.back().FileLastWritten, (1700000000 - 60) * 1000LL);
  EXPECT_EQ(api.lists.back().MaxRecords, 1);
}

TEST(ReaderTest, TailsAndSkipsBinaryData) {
  FakeLogAPI api;
  api.minute = {File("error/postgresql.log.1", 9)};
  api.hours = {File("error/postgresql.log.0", 5), File("error/postgresql.log.1", 9)};
  // The first reply sets the tail position, 1:100. The second moves it to 1:104, as "part" is
  // incomplete. Five refusals follow at 1:104 while the line count is halved from 10000 to 625;
  // only then does the marker move by 1024 to 1:1128. The last reply yields "c" and leaves "d" at
  // 1:1130.
  api.script = {Portion("last\n", "1:100"),
                Portion("a\nb\npart", "1:108", true),
                Binary(),
                Binary(),
                Binary(),
                Binary(),
                Binary(),
                Portion("c\nd", "1:1131", true)};
  ReaderRun r = RunReader(api);
  // The empty line before "c" marks the skipped bytes. The halved requests before the skip add
  // none.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"", "", "last", "a", "b", "", "c"}));
  std::vector<std::string> markers;
  std::vector<int64_t> counts;
  for (const auto& d : api.downloads) {
    // "-" stands for a request without a marker, and 0 for one without a line count.
    markers.push_back(d.Marker.value_or("-"));
    counts.push_back(d.NumberOfLines.value_or(0));
    EXPECT_EQ(d.LogFileName, "error/postgresql.log.1");
  }
  EXPECT_EQ(markers, (std::vector<std::string>{"-", "1:100", "1:104", "1:104", "1:104", "1:104",
                                               "1:104", "1:1128", "1:1130"}));
  // The first request after the skip still asks for 625 lines; the count returns to 10000 only
  // after a download has succeeded.
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 10000, 10000, 5000, 2500, 1250, 625, 625, 10000}));
  EXPECT_TRUE(Has(r.log,
                  "Slow log reading error [markerAws=1:1128] will skip 1024 bytes: "
                  "DownloadDBLogFilePortion failed: InvalidParameterValue: This file contains "
                  "binary data and should be downloaded instead of viewed.\n\tstatus code: 400, "
                  "request id: r"))
      << ::testing::PrintToString(r.log);
  // The 5 calls are the refused ones; the download that succeeds isn't counted.
  EXPECT_TRUE(Has(r.log, "successfully skipped binary data; skipped 1024 bytes with 5 API calls"));
}

TEST(ReaderTest, ResetAfterTheNextDownloadWithProgress) {
  FakeLogAPI api;
  api.minute = {File("error/postgresql.log.1", 9)};
  api.hours = {File("error/postgresql.log.1", 9)};
  // The third reply has no data and the marker it was asked with, so it is no progress. The reset
  // offered before it takes effect only after "z", and the next request goes out without a marker.
  api.script = {Portion("x\n", "1:10", true), Portion("y\n", "1:12", true),
                Portion("", "1:12", true), Portion("z\n", "1:14", true), Portion("w\n", "1:90")};
  // Holds one value, so the true offered before download 2 fits only if the reader has taken the
  // false by then.
  rt::Chan<bool> reset(1);
  api.before_download = [&](size_t i) {
    if (i == 1) reset.TrySend(false);  // ignored
    if (i == 2) reset.TrySend(true);   // kept through a download without progress
  };
  ReaderRun r = RunReader(api, reset);
  std::vector<std::string> markers;
  for (const auto& d : api.downloads) markers.push_back(d.Marker.value_or("-"));
  EXPECT_EQ(markers, (std::vector<std::string>{"-", "1:10", "1:12", "1:12", "-", "1:90"}));
  // The empty line between "z" and "w" tells the parser about the jump to the end of the file.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"", "", "x", "y", "z", "", "w"}));
  EXPECT_TRUE(Has(r.log, "resetting read pointer"));
}

TEST(ReaderTest, StartWithoutARecentFile) {
  // Only the 3-hour list: tail its newest file.
  FakeLogAPI api;
  api.hours = {File("error/postgresql.log.0", 5), File("error/postgresql.log.1", 9)};
  api.script = {Portion("last\n", "1:100")};
  ReaderRun r = RunReader(api);
  // Stops the test here if nothing was downloaded, as the next check reads downloads[0].
  ASSERT_FALSE(api.downloads.empty());
  EXPECT_EQ(api.downloads[0].LogFileName, "error/postgresql.log.1");

  // No file at all: the reader returns.
  FakeLogAPI none;
  r = RunReader(none);
  // No download means the script's end never closed stop, so the reader returned by itself.
  EXPECT_TRUE(none.downloads.empty());
  EXPECT_TRUE(Has(r.log, "Error getting slowlog filename: DescribeDBLogFiles returned no files"));

  // Too many files at start ends the process.
  testbed::ChildResult child = testbed::RunInChild([] {
    FakeLogAPI many;
    // The one-minute lookup succeeds here, so the failure comes from the 3-hour list alone. The
    // call runs in a child because it ends the process with code 1.
    many.minute = {File("f", 1)};
    many.hours.assign(10, File("f", 1));
    rt::Chan<std::string> lines(10);
    FetchSlowLogFromRDS(lines, rt::Chan<bool>(1), many, "mydb", "r", 10000, "", "postgresql",
                        {[](rt::Duration) {}, FixedClock(), {}});
  });
  EXPECT_EQ(child.exit_code, 1) << "signal " << child.signal << " " << child.err;
  EXPECT_NE(child.err.find("Error getting slowlog filename: DescribeDBLogFiles returned too many "
                           "files"),
            std::string::npos)
      << child.err;
}

}  // namespace
}  // namespace qx::slowlog

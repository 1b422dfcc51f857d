/*
 * Exercises the log file writer on real files in a temporary directory: reopening, rotation,
 * backup names, pruning and the capture of standard streams. The fixture owns the directory, the
 * live path and a clock value that the writer reads through a callback, so a test moves time by
 * changing that value and can then expect exact backup names. Tests that go through the logger run
 * in a child process, because the sink and descriptors 1 and 2 belong to the whole process.
 */
#include "log/logfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "log/log.h"
#include "testbed/child.h"

namespace qx::logfile {
namespace {

namespace fs = std::filesystem;
using std::chrono::minutes;
using std::chrono::seconds;
using TimePoint = std::chrono::system_clock::time_point;

// 2024-03-05 07:08:00 UTC.
constexpr TimePoint kMinute0708{seconds(1709622480)};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

class LogfileTest : public ::testing::Test {
 protected:
  LogfileTest() : name_(dir_.path() + "/a.log") {}

  // The clock callback holds a pointer to the fixture, so later changes to now_ reach a writer
  // that is already open. Both capture switches are set, but they take effect only after
  // StartCapture, so the test's own output stays where it was.
  std::unique_ptr<logFileWriter> Open(int64_t max_size, int max_backups) {
    auto w = New(name_, Options{max_size, max_backups, true, true}, [this] { return now_; });
    EXPECT_TRUE(w.ok()) << w.error().message();
    return std::move(w).value();
  }

  // A failed ASSERT leaves only this helper; the calling test goes on.
  static void MustWrite(logFileWriter& w, const std::string& data) {
    auto n = w.Write(data);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, data.size());
  }

  // Names in the directory other than the live file, sorted.
  std::set<std::string> Others() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      std::string n = e.path().filename().string();
      if (n != "a.log") out.insert(n);
    }
    return out;
  }

  // Must be declared before name_, whose initialiser uses its path.
  testbed::TempDir dir_;
  std::string name_;
  TimePoint now_ = kMinute0708;
};

TEST_F(LogfileTest, DeletedOrReplacedFileIsReopenedAtThePath) {
  // Fixes the mask for the mode check below: 0640 loses no bits under 022, while a stricter mask
  // inherited from the environment could. The mask is process-wide, so it is put back at the end.
  mode_t old_mask = ::umask(022);
  auto w = Open(0, 0);
  MustWrite(*w, "one\n");
  ASSERT_EQ(::unlink(name_.c_str()), 0);
  MustWrite(*w, "two\n");
  struct stat st;
  ASSERT_EQ(::stat(name_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(ReadFile(name_), "two\n");

  // Moved away and replaced, as logrotate does: the path wins.
  ASSERT_EQ(::rename(name_.c_str(), (name_ + ".old").c_str()), 0);
  // The writer still holds the renamed file open, so this new file has a different inode, and that
  // difference makes the next write reopen the path.
  WriteFile(name_, "");
  MustWrite(*w, "three\n");
  EXPECT_EQ(ReadFile(name_), "three\n");
  EXPECT_EQ(ReadFile(name_ + ".old"), "two\n");
  ::umask(old_mask);
}

TEST_F(LogfileTest, ZeroMaxSizeNeverRotates) {
  auto w = Open(0, 0);
  std::string line(1000, 'x');
  for (int i = 0; i < 100; ++i) MustWrite(*w, line);
  EXPECT_EQ(fs::file_size(name_), 100000u);
  EXPECT_TRUE(Others().empty());
}

TEST_F(LogfileTest, RotationsInOneMinuteAreIndexed) {
  auto w = Open(10, 0);
  MustWrite(*w, "0123456789");  // exactly full: no rotation yet
  EXPECT_TRUE(Others().empty());
  for (char c : std::string("abc")) {
    // Three steps of 10 seconds end at 07:08:30, still in the same minute. Each write finds 10
    // bytes and would reach 20, so it first rotates the previous content away, leaving the last
    // run in the live file.
    now_ += seconds(10);
    MustWrite(*w, std::string(10, c));
  }
  EXPECT_EQ(Others(), (std::set<std::string>{"a.log.20240305.0708", "a.log.20240305.0708.1",
                                             "a.log.20240305.0708.2"}));
  EXPECT_EQ(ReadFile(name_ + ".20240305.0708"), "0123456789");
  EXPECT_EQ(ReadFile(name_ + ".20240305.0708.2"), "bbbbbbbbbb");
  EXPECT_EQ(ReadFile(name_), "cccccccccc");

  now_ += minutes(1);
  MustWrite(*w, "d");
  EXPECT_TRUE(Others().count("a.log.20240305.0709"));
  auto backups = w->ListBackups();
  ASSERT_EQ(backups.size(), 4u);
  EXPECT_EQ(backups[0].ts, "20240305.0709");
  EXPECT_EQ(backups[1].index, 2);
  EXPECT_EQ(backups[3].index, 0);
}

TEST_F(LogfileTest, ClockGoingBackNeverReplacesABackup) {
  auto w = Open(1, 0);
  MustWrite(*w, "a");
  MustWrite(*w, "b");  // a -> .0708
  now_ -= minutes(1);
  MustWrite(*w, "c");  // b -> .0707
  // The writer now remembers the 0707 backup, so 0708 starts again at index 0; only the check for
  // an existing file moves it on to 1.
  now_ += minutes(1);
  MustWrite(*w, "d");  // c -> .0708 is taken: .0708.1
  EXPECT_EQ(ReadFile(name_ + ".20240305.0708"), "a");
  EXPECT_EQ(ReadFile(name_ + ".20240305.0707"), "b");
  EXPECT_EQ(ReadFile(name_ + ".20240305.0708.1"), "c");
}

TEST_F(LogfileTest, RestartContinuesTheNewestBackupsIndex) {
  WriteFile(name_ + ".20240305.0708", "old");
  WriteFile(name_ + ".20240305.0708.4", "old");
  WriteFile(name_ + ".20240305.0707.9", "old");
  WriteFile(name_, "0123456789");
  auto w = Open(10, 0);  // an oversized file is only rotated at the first write
  EXPECT_EQ(ReadFile(name_), "0123456789");
  // A new writer takes its last backup from the directory. The minute is compared before the
  // index, so 0708.4 is newer than 0707.9, and the next index is 5; the gap from 1 to 3 is not
  // filled.
  MustWrite(*w, "x");
  EXPECT_EQ(ReadFile(name_ + ".20240305.0708.5"), "0123456789");
  EXPECT_EQ(ReadFile(name_), "x");
}

TEST_F(LogfileTest, OldestBackupsArePrunedBeforeTheRename) {
  struct Case {
    int max_backups;
    int existing;
    std::set<std::string> left;
  };
  // Rotation first cuts the old backups to one less than the limit, then adds its own. With a
  // limit of 5 and 7 backups, the newest 4 stay and the new one makes 5; with 1, none stay; with 3
  // and a single backup, nothing is deleted.
  const Case cases[] = {
      {5,
       7,
       {"a.log.20240305.0708", "a.log.20240301.0006", "a.log.20240301.0005",
        "a.log.20240301.0004.1", "a.log.20240301.0004"}},
      {1, 7, {"a.log.20240305.0708"}},
      {3, 1, {"a.log.20240305.0708", "a.log.20240301.0000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_backups);
    for (const std::string& n : Others()) fs::remove(dir_.path() + "/" + n);
    // Backups at 00:00 ... 00:06 on 1 March, with 00:04 having two.
    for (int i = 0; i < c.existing; ++i) {
      std::string n = name_ + ".20240301.000" + std::to_string(i);
      WriteFile(n, "b");
      if (i == 4) WriteFile(n + ".1", "b");
    }
    // The extra 00:04 file made eight, so dropping 00:03 brings the count back to 7.
    if (c.existing > 4) fs::remove(name_ + ".20240301.0003");
    WriteFile(name_, "0123456789");
    auto w = Open(10, c.max_backups);
    MustWrite(*w, "x");
    EXPECT_EQ(Others(), c.left);
  }
}

TEST_F(LogfileTest, ForeignFilesAreNeverCountedOrDeleted) {
  const std::set<std::string> foreign = {"a.log.20240305.07ab",
                                         "a.log.20240305.0708.x",
                                         "a.log.2024030.0708",
                                         "a.log.20240305.0708.1a",
                                         "a.log.20240305.0708.",
                                         "b.log.20240305.0708",
                                         "a.log.20240305.0708.99999999999999999999",
                                         "a.log.x20240305.0708",
                                         "a.log.20240305.07081"};
  for (const std::string& n : foreign) WriteFile(dir_.path() + "/" + n, "foreign");
  WriteFile(name_ + ".20240301.0000", "backup");
  // With a limit of 1, each rotation deletes every listed backup. The first write makes 0708 and
  // the second deletes it, yet the remembered index still moves on, so the survivor is 0708.1.
  auto w = Open(1, 1);
  MustWrite(*w, "xy");  // the empty file is rotated, the line starts the next
  MustWrite(*w, "z");
  std::set<std::string> want = foreign;
  want.insert("a.log.20240305.0708.1");
  EXPECT_EQ(Others(), want);
  EXPECT_EQ(ReadFile(name_ + ".20240305.0708.1"), "xy");
  EXPECT_EQ(ReadFile(name_), "z");
  for (const std::string& n : foreign) EXPECT_EQ(ReadFile(dir_.path() + "/" + n), "foreign");
}

TEST_F(LogfileTest, OpenErrorsAreReturnedAndRetried) {
  auto missing = New(dir_.path() + "/no/such/dir/a.log", Options{});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir_.path() + "/no/such/dir/a.log: no such file or directory");

  auto w = Open(0, 0);
  ASSERT_EQ(::unlink(name_.c_str()), 0);
  // The failed open leaves the writer with no descriptor, so the write after the directory is
  // removed simply opens the path again.
  fs::create_directory(name_);  // the path can no longer be opened for writing
  EXPECT_FALSE(w->Write("lost\n").ok());
  fs::remove(name_);
  MustWrite(*w, "back\n");
  EXPECT_EQ(ReadFile(name_), "back\n");

  EXPECT_TRUE(w->Close().ok());
  // The first Close has dropped the descriptor, so the second has nothing to close and reports an
  // error.
  EXPECT_FALSE(w->Close().ok());
}

TEST_F(LogfileTest, UseLogfileMakesTheFileTheSink) {
  auto r = testbed::RunInChild([&] {
    // The failed call leaves the sink unchanged, so this message must show up in r.err.
    if (log::UseLogfile(dir_.path() + "/no/such/a.log")) log::Print("stays on stderr");
    if (rt::Error err = log::UseLogfile(name_, Options{1000, 2})) log::Fatal("log file: ", err);
    log::Printf("to the file %d", 42);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("stays on stderr"), std::string::npos);
  std::string text = ReadFile(name_);
  EXPECT_NE(text.find("[INFO] pid["), std::string::npos) << text;
  EXPECT_NE(text.find("] to the file 42\n"), std::string::npos) << text;
}

TEST_F(LogfileTest, CapturedDescriptorsFollowTheFileAcrossRotation) {
  auto say = [](int fd, std::string_view text) {
    // Writes straight to the descriptor, past the logger and the C library's buffers, as foreign
    // code in the process might.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  auto r = testbed::RunInChild([&] {
    if (rt::Error err = log::UseLogfile(name_, Options{200, 0, true, true})) {
      log::Fatal("log file: ", err);
    }
    say(2, "err before\n");
    log::CaptureStandardStreams();
    say(1, "out one\n");
    say(2, "err one\n");
    // The file holds 16 bytes by now. The line adds 150 letters, a 20-byte time stamp, the tag,
    // the process id and a newline, at least 185 in all, so the total passes 200.
    log::Print(std::string(150, 'a'));  // rotates: the file would pass 200 bytes
    say(1, "out two\n");
    say(2, "err two\n");
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Before the capture, standard error is still the terminal's.
  EXPECT_EQ(r.err, "err before\n");
  EXPECT_EQ(r.out, "");
  auto backups = Others();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadFile(dir_.path() + "/" + *backups.begin()), "out one\nerr one\n");
  std::string live = ReadFile(name_);
  EXPECT_NE(live.find(std::string(150, 'a') + "\nout two\nerr two\n"), std::string::npos) << live;

  // Without the switches nothing is captured.
  auto plain = testbed::RunInChild([&] {
    if (rt::Error err = log::UseLogfile(dir_.path() + "/plain.log")) log::Fatal("log file: ", err);
    log::CaptureStandardStreams();
    say(2, "still on stderr\n");
  });
  EXPECT_EQ(plain.err, "still on stderr\n");
}

}  // namespace
}  // namespace qx::logfile

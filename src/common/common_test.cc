/*
 * Checks error logging with repeat suppression, coded errors, atomics, pretty printing and the
 * paths that end the process. Log tests swap in a sink that keeps lines in memory and set the
 * level, since the level decides both what is written and whether a line carries the pid; the
 * fixture then restores standard error and level 4. Fatal exits and panics run in a child process,
 * judged by its exit code and captured standard error, because they would end the test program
 * itself.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/atomic.h"
#include "common/errlogger.h"
#include "common/exit.h"
#include "common/prettyprint.h"
#include "gtest/gtest.h"
#include "log/log.h"
#include "rt/task.h"
#include "testbed/child.h"

namespace qx::common {

// Outside the anonymous namespace so that the stack trace can name it.
[[noreturn]] void RaiseFromEntry();
void RaiseFromEntry() { rt::Panicf("Config not set"); }

namespace {

using namespace std::chrono_literals;

// Collects log lines in memory, without their date and time.
class CaptureSink : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mu_);
    // The date and time take up the first 20 characters; dropping them lets tests compare whole
    // lines. A shorter line would make substr throw.
    lines_.emplace_back(line.substr(20));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    // Empties the store, so a second call sees only the lines written since the first.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ErrLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(3);  // no pid in the lines
    log::SetSink(sink_);
  }
  void TearDown() override {
    log::SetSink(log::StderrSink());
    log::SetLevel(4);
  }
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(ErrLoggerTest, IntervalZeroRepeatsAtDebugOnly) {
  // Level 6 lets the debug repeat through but also adds the pid, so these lines are matched in
  // part.
  log::SetLevel(6);
  ErrLogger t("getBgwriter:", 0s, false);
  rt::Error a = rt::Error::New("A");
  EXPECT_TRUE(t.Update(a));
  EXPECT_FALSE(t.Update(a));
  EXPECT_FALSE(t.Update(rt::Error()));  // forgets A
  EXPECT_TRUE(t.Update(a));
  auto lines = sink_->Take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[WARN] pid["), std::string::npos);
  EXPECT_TRUE(lines[0].ends_with("] getBgwriter: A\n"));
  EXPECT_NE(lines[1].find("[DEBUG]"), std::string::npos);
  EXPECT_NE(lines[2].find("[WARN]"), std::string::npos);
}

TEST_F(ErrLoggerTest, StickyKeepsCodeAcrossSuccess) {
  ErrLogger t("", 0s, true);
  rt::Error a = rt::Error::New("A");
  EXPECT_TRUE(t.Update(a));
  EXPECT_FALSE(t.Update(rt::Error()));
  EXPECT_FALSE(t.Update(a));
  EXPECT_EQ(sink_->Take(), std::vector<std::string>{"[WARN] A\n"});  // the repeat went to debug
}

TEST_F(ErrLoggerTest, IntervalOneHour) {
  auto now = std::chrono::system_clock::time_point{} + 1000h;
  // The clock is read through a reference, so moving now forward replaces real waiting.
  ErrLogger t("", 1h, false, [&] { return now; });
  rt::Error a = rt::Error::New("A");
  EXPECT_TRUE(t.Update(a));
  now += 10min;
  EXPECT_FALSE(t.Update(a));
  now += 51min;
  // 61 minutes after the first line the interval is over: A is written as a warning again, yet
  // Update returns false because the code is not new. The call at 10 minutes wrote nothing at this
  // level.
  EXPECT_FALSE(t.Update(a));
  EXPECT_EQ(sink_->Take(), (std::vector<std::string>{"[WARN] A\n", "[WARN] A\n"}));
}

TEST_F(ErrLoggerTest, CodesDecideRepeats) {
  ErrLogger t("", 0s, false);
  rt::Error a = rt::Error::New("A"), b = rt::Error::New("B");
  EXPECT_TRUE(t.Update(a));
  EXPECT_TRUE(t.Update(b));
  // Only the latest code is remembered: B replaced A, so A is new again.
  EXPECT_TRUE(t.Update(a));
  // Same code, new wording: a repeat, and the repeat shows the new text.
  log::SetLevel(6);
  EXPECT_TRUE(t.Update(NewCodedError(rt::Error::New("timeout after 1s"), "T")));
  EXPECT_FALSE(t.Update(NewCodedError(rt::Error::New("timeout after 2s"), "T")));
  auto lines = sink_->Take();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(lines[4].ends_with("timeout after 2s\n"));
  // Set primes the tracker: the next Update of that code is a repeat.
  ErrLogger p("", 0s, false);
  p.Set(b);
  EXPECT_FALSE(p.Update(b));
}

TEST(CodedError, EmptyCodeOrErrorGivesNone) {
  EXPECT_TRUE(NewCodedError(rt::Error::New("x"), "").ok());
  EXPECT_TRUE(NewCodedError(rt::Error(), "C").ok());
  rt::Error e = NewCodedError(rt::Error::New("text"), "C");
  EXPECT_EQ(e.message(), "text");
  EXPECT_EQ(ErrorCode(e), "C");
  // Without a code the message serves as one, which is why the plain errors A and B are told apart
  // above.
  EXPECT_EQ(ErrorCode(rt::Error::New("plain")), "plain");
  EXPECT_EQ(ErrorCode(rt::Error()), "");
}

TEST(Atomic, SetReturnsPrevious) {
  auto b = NewAtomicBool(true);
  EXPECT_TRUE(b->Set(true));
  EXPECT_TRUE(b->Set(false));
  EXPECT_FALSE(b->Get());
  auto u = NewAtomicUint64(7);
  EXPECT_EQ(u->Set(9), 7u);
  EXPECT_EQ(u->Get(), 9u);
}

struct Inner {
  static constexpr std::string_view kGoTypeName = "tags.Inner";
  int n = 3;
  common::Pretty Pretty() const { return Pretty::Record("tags.Inner").Field("N", ToPretty(n)); }
};
struct Outer {
  std::string name = "a\nb";
  std::vector<int> list{1, 2};
  // Inserted as z, y, but std::map iterates in key order, so the expected text has y first.
  std::map<std::string, Inner> byName{{"z", {}}, {"y", {}}};
  Inner* ref = nullptr;
  common::Pretty Pretty() const {
    return Pretty::Record("tags.Outer")
        .Field("Name", ToPretty(name))
        .Field("List", ToPretty(list))
        .Field("ByName", ToPretty(byName))
        .Field("Ref", ToPretty(ref));
  }
};
struct WithText {
  common::Pretty Pretty() const {
    // The text form replaces the fields in PrettyPrint, and on one line its line break becomes a
    // blank; PrettyPrintRaw shows the fields instead.
    return Pretty::Record("x.T").Field("A", ToPretty(1)).TextForm("line1\nline2");
  }
};

TEST(PrettyPrint, Layouts) {
  Outer o;
  EXPECT_EQ(PrettyPrint(false, o),
            "tags.Outer{Name: \"a\\nb\", List: []int{1, 2}, ByName: map[string]tags.Inner{\"y\": "
            "tags.Inner{N: 3}, "
            "\"z\": tags.Inner{N: 3}}, Ref: nil}");
  Inner in;
  o.ref = &in;
  o.list.clear();
  EXPECT_EQ(
      PrettyPrint(true, Pretty::Record("t.R").Field("A", ToPretty(1)).Field("B", ToPretty(&in))),
      "t.R{\n  A: 1,\n  B: &tags.Inner{\n    N: 3}}");
  EXPECT_EQ(PrettyPrint(false, WithText{}), "x.T{\"line1 line2\"}");
  EXPECT_EQ(PrettyPrintRaw(false, WithText{}), "x.T{A: 1}");
  EXPECT_EQ(PrettyPrint(false, static_cast<Inner*>(nullptr)), "nil");
  EXPECT_EQ(PrettyPrint(false, AbsentSequence("int")), "[]int(nil)");
  EXPECT_EQ(PrettyPrint(false, std::vector<int>{}), "[]int{}");
}

TEST(Fatal, ExitsWithStatusEvenWhenStderrBlocks) {
  auto r = testbed::RunInChild(
      [] {
        // Standard error becomes a pipe nobody reads, filled up, so that
        // writing the fatal line blocks for good.
        int p[2];
        // 90 sets a failed setup apart from the exit code 4 expected below.
        if (::pipe(p) != 0) ::_exit(90);
        ::dup2(p[1], 2);
        ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) | O_NONBLOCK);
        std::string junk(4096, 'x');
        // Non-blocking mode makes write fail once the pipe is full, which ends this loop. The mode
        // is cleared afterwards, or the fatal line would fail at once instead of blocking. p[0]
        // stays open, since without a reader the write would fail too.
        while (::write(2, junk.data(), junk.size()) > 0) {
        }
        ::fcntl(2, F_SETFL, ::fcntl(2, F_GETFL) & ~O_NONBLOCK);
        Fatalf(4, "bad proxy: %s", "x");
      },
      30s);
  EXPECT_EQ(r.exit_code, 4);
}

TEST(Fatal, LineCarriesPidAtEveryLevel) {
  auto r = testbed::RunInChild([] {
    log::SetLevel(1);
    Fatalln(3, "api-token flag required.");
  });
  EXPECT_EQ(r.exit_code, 3);
  ASSERT_GT(r.err.size(), 20u);
  // "[FATAL] pid[" is 12 characters, so after the 20 of date and time the pid starts at 32. It is
  // copied from the output itself: the check covers the shape of the line, not the pid's value.
  EXPECT_EQ(r.err.substr(20), "[FATAL] pid[" + r.err.substr(32, r.err.find(']', 32) - 32) +
                                  "] api-token flag required.\n");
  // Level 0 silences even the fatal line, but the exit status still holds.
  auto quiet = testbed::RunInChild([] {
    log::SetLevel(0);
    Fatalf(7, "failed to get config from the API: %v", rt::Error::New("x"));
  });
  EXPECT_EQ(quiet.exit_code, 7);
  EXPECT_EQ(quiet.err, "");
}

TEST(CatchPanic, PanicInEntryExits125WithStack) {
  auto r = testbed::RunInChild([] {
    InstallPanicHandler();
    CatchPanic([] { RaiseFromEntry(); });
  });
  EXPECT_EQ(r.exit_code, 125);
  auto at = r.err.find("[FATAL] pid[");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] PANIC: Config not set \n\t"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("RaiseFromEntry"), std::string::npos) << r.err;
  // No panic: the body runs and CatchPanic returns.
  bool ran = false;
  CatchPanic([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(CatchPanic, PanicInPlainTaskUsesTheSameLine) {
  auto r = testbed::RunInChild([] {
    InstallPanicHandler();
    // No CatchPanic here: the installed handler alone must turn a panic in a task into the same
    // line and status.
    rt::Go("task", [] { rt::RaisePanic("invalid state"); });
    // Keeps the child alive until the panic ends it.
    rt::Sleep(10s);
  });
  EXPECT_EQ(r.exit_code, 125);
  EXPECT_NE(r.err.find("] PANIC: invalid state"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qx::common

// Panics end the process with status 125 and a stack, never by abort().
#include "rt/panic.h"

#include "gtest/gtest.h"
#include "rt/task.h"
#include "testbed/child.h"

namespace qx::rt {

// Outside the anonymous namespace so that the stack trace can name it.
[[noreturn]] void Explode();
void Explode() { Panicf("invalid state %d", 3); }

namespace {

TEST(Panic, CarriesValueStackAndPlace) {
  try {
    Explode();
  } catch (const Panic& p) {
    EXPECT_EQ(p.value(), "invalid state 3");
    EXPECT_NE(p.stack().find("Explode"), std::string::npos) << p.stack();
    EXPECT_NE(std::string(p.where().file_name()).find("panic_test.cc"), std::string::npos);
  }
}

TEST(Panic, EscapingPlainTaskExits125) {
  auto r = testbed::RunInChild([] {
    Go("doomed", [] { RaisePanic("unimplemented type"); });
    Sleep(std::chrono::seconds(10));
  });
  EXPECT_EQ(r.exit_code, 125);
  EXPECT_EQ(r.err.rfind("PANIC: unimplemented type", 0), 0u) << r.err;
}

TEST(Panic, UncaughtStdExceptionIsAPanicNotAnAbort) {
  auto r = testbed::RunInChild([] {
    SetUncaughtPanicHandler(nullptr);
    Go("thrower", [] { throw std::out_of_range("vector index"); });
    Sleep(std::chrono::seconds(10));
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 125);
  EXPECT_NE(r.err.find("vector index"), std::string::npos);
}

}  // namespace
}  // namespace qx::rt

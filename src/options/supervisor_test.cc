/*
 * Takes the process environment through unset, empty and "0" in turn, then unsets the variable so
 * that later tests start without it.
 */
#include "options/supervisor.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qx::options {
namespace {

TEST(SupervisorTest, OnlyANonEmptyValueMarksAChild) {
  ::unsetenv("__QX_SUPERVISOR");
  EXPECT_FALSE(IsSupervisorChild());
  ::setenv("__QX_SUPERVISOR", "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  ::setenv("__QX_SUPERVISOR", "0", 1);
  EXPECT_TRUE(IsSupervisorChild());
  ::unsetenv("__QX_SUPERVISOR");
}

}  // namespace
}  // namespace qx::options

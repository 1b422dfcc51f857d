/*
 * Tests the lock across real processes, since it lasts as long as the process that took it.
 * LockInChild makes one attempt in a child and returns its outcome as text, while StartHolder
 * leaves a child alive that keeps the lock. Each test works in its own temporary directory.
 */
#include "sys/locking/locking.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "testbed/child.h"

namespace qx::locking {
namespace {

// The outcome of LockProcess in a fresh child process: "ok" or the error.
std::string LockInChild(const std::string& dir, const std::string& name) {
  auto r = testbed::RunInChild([&] {
    rt::Error err = LockProcess(dir, name);
    std::fputs(err ? err.message().c_str() : "ok", stdout);
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A child process that takes the lock and then waits to be killed.
pid_t StartHolder(const std::string& dir, const std::string& name) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    char c = LockProcess(dir, name) ? 'e' : 'k';
    (void)!::write(p[1], &c, 1);
    // pause returns after a handled signal, so the loop keeps the process, and with it the lock,
    // alive.
    for (;;) ::pause();
  }
  ::close(p[1]);
  char c = 0;
  EXPECT_EQ(::read(p[0], &c, 1), 1);
  ::close(p[0]);
  EXPECT_EQ(c, 'k');
  return pid;
}

TEST(LockingTest, SecondProcessIsRefusedUntilTheFirstDies) {
  testbed::TempDir tmp;
  const std::string dir = tmp.path() + "/lock";
  pid_t holder = StartHolder(dir, "qx-pgsql-metrics_42");
  EXPECT_EQ(LockInChild(dir, "qx-pgsql-metrics_42"), "Cannot lock file");
  EXPECT_EQ(LockInChild(dir, "qx-pgsql-metrics_43"), "ok");  // another host id

  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  int status = 0;
  // Waiting for the child's end makes sure its descriptor is gone before the next attempt.
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_EQ(LockInChild(dir, "qx-pgsql-metrics_42"), "ok");
}

TEST(LockingTest, CreatesTheDirectoryAndALockFile) {
  testbed::TempDir tmp;
  // The children inherit this mask; 022 leaves both 0755 and 0400 unchanged, so the exact modes
  // can be compared.
  mode_t old_mask = ::umask(022);
  const std::string dir = tmp.path() + "/var/lock/quorlax";
  EXPECT_EQ(LockInChild(dir, "a_1"), "ok");
  ::umask(old_mask);
  struct stat st;
  ASSERT_EQ(::stat((tmp.path() + "/var").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir + "/a_1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  // An existing lock file is locked again.
  EXPECT_EQ(LockInChild(dir + "/", "a_1"), "ok");
}

TEST(LockingTest, UnusableDirectoryOrFileIsAnError) {
  testbed::TempDir tmp;
  const std::string file = tmp.path() + "/plain";
  std::ofstream(file) << "x";
  // The error names the plain file, the part of the path that is in the way, and not the "/sub"
  // that was asked for.
  EXPECT_EQ(LockInChild(file + "/sub", "a_1"), "error creating locking directory (" + file +
                                                   "/sub): mkdir " + file + ": not a directory");
  // The lock file's name is taken by a directory.
  ASSERT_EQ(::mkdir((tmp.path() + "/d").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp.path() + "/d/a_1").c_str(), 0755), 0);
  EXPECT_EQ(LockInChild(tmp.path() + "/d", "a_1"), "open " + tmp.path() + "/d/a_1: is a directory");
}

}  // namespace
}  // namespace qx::locking

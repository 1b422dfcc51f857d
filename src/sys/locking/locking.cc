/*
 * Takes an flock on a file and keeps its descriptor for the rest of the process. LockProcess calls
 * Lock, which makes the directory, opens the file and tries the lock through LockFile_NoBlock;
 * only a descriptor that got the lock goes into the list behind HeldMu, and one that did not is
 * closed.
 */
#include "sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "sys/oserror/oserror.h"

namespace qx::locking {

namespace {

// Descriptors of taken locks. Never closed: closing would release the lock.
std::mutex& HeldMu() {
  // Allocated once and never freed, so it stays usable while static destructors run at exit.
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::vector<int>& Held() {
  static std::vector<int>* fds = new std::vector<int>;
  return *fds;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0755 for every directory it makes.
rt::Error MkdirAll(const std::string& dir) {
  if (IsDir(dir)) return rt::Error();
  size_t pos = 0;
  for (;;) {
    // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b" once no slash
    // is left.
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), 0755) != 0) {
      // Saved first, because the stat inside IsDir may overwrite errno.
      int e = errno;
      // An existing directory is fine; anything else in the way is not.
      if (e != EEXIST || !IsDir(part)) {
        return oserror::PathError("mkdir", part, e == EEXIST ? ENOTDIR : e);
      }
    }
    if (pos == std::string::npos) return rt::Error();
  }
}

rt::Error Lock(std::string_view dir, std::string_view name) {
  const std::string d(dir);
  if (rt::Error err = MkdirAll(d)) {
    return rt::Errorf("error creating locking directory (%s): %w", d, err);
  }
  std::string path = d;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  // Read access is enough for flock, and it is what mode 0400 grants the owner when a later start
  // reopens the file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return oserror::PathError("open", path, errno);
  if (rt::Error err = LockFile_NoBlock(fd)) {
    ::close(fd);
    return err;
  }
  std::lock_guard<std::mutex> l(HeldMu());
  Held().push_back(fd);
  return rt::Error();
}

}  // namespace

const rt::Error& ErrLocked() {
  static const rt::Error* err = new rt::Error(rt::Error::New("Cannot lock file"));
  return *err;
}

rt::Error LockFile_NoBlock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return rt::Error();
    // An interrupted call says nothing about who holds the lock, so it is tried again.
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return ErrLocked();
    return oserror::SyscallError("flock", errno);
  }
}

rt::Error LockProcess(std::string_view dir, std::string_view name) {
  rt::Error err = Lock(dir, name);
  if (err) log::Debugln("single-instance lock:", err);
  return err;
}

}  // namespace qx::locking

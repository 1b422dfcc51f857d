// The single-instance lock: keeps a second agent for the same host from
// running at the same time.
//
// LockProcess takes an exclusive, non-blocking flock on a file in the lock
// directory and keeps the file open, so the lock is held for the life of
// the process and released by the kernel when the process ends, however it
// ends. The lock file stays in place; a later start locks it again. The
// descriptor is close-on-exec, so programs the agent starts never keep it.
//
// Every failure (directory not creatable, file not openable, lock held
// elsewhere) is returned; it is also logged at debug level, because start-up
// shows the user only "another instance appears to be running".
#ifndef QX_SYS_LOCKING_LOCKING_H_
#define QX_SYS_LOCKING_LOCKING_H_

#include <string_view>

#include "rt/error.h"

namespace qx::locking {

// Creates `dir` (with missing parents, mode 0755), opens or creates
// dir/name (mode 0400) and locks it. Errors: "error creating locking
// directory (<dir>): <cause>", the open error, or "Cannot lock file".
rt::Error LockProcess(std::string_view dir, std::string_view name);

// "Cannot lock file": another open file holds the lock. Every other error
// means the lock could not be tried at all.
const rt::Error& ErrLocked();

// An exclusive lock on the whole open file `fd` without waiting;
// ErrLocked() when another open file holds a lock on it.
rt::Error LockFile_NoBlock(int fd);

}  // namespace qx::locking

#endif  // QX_SYS_LOCKING_LOCKING_H_

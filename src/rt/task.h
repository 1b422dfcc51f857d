// Long-running tasks: each runs on its own thread, named for diagnostics.
// A panic (or any exception) that escapes the body ends the process through
// the uncaught-panic handler (status 125). Tasks are never joined: the
// process ends through rt::Exit.
#ifndef QX_RT_TASK_H_
#define QX_RT_TASK_H_

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "rt/duration.h"

namespace qx::rt {

void Go(std::string name, std::function<void()> body);

void Sleep(Duration d);

// Counts outstanding work; Wait blocks until the count is zero.
class WaitGroup {
 public:
  void Add(int n);
  void Done() { Add(-1); }
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace qx::rt

#endif  // QX_RT_TASK_H_

/*
 * Runs an endless collect-and-upload loop on the calling task. Profile checks the whole option
 * before it starts a profiler. A CPU profile is started and stopped anew in each round and passes
 * through a temporary file, while the heap profiler starts once and is asked for its current
 * profile after each sleep.
 */
#include "prof/prof.h"

#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "log/log.h"
#include "rt/duration.h"
#include "rt/fmt.h"
#include "rt/task.h"

// The heap profiler lives in tcmalloc, which only some builds link: refer to
// it weakly so that a build without it still links and simply lacks the kind.
extern "C" {
void HeapProfilerStart(const char* prefix) __attribute__((weak));
char* GetHeapProfile() __attribute__((weak));
}

namespace qx::prof {

namespace {

std::string TempPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/qx-cpu-profile-XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // private: mode 0600
  // An empty path tells the caller that no file was created.
  if (fd < 0) return "";
  ::close(fd);
  // Only the name is kept; the file stays on disk for the profiler to write to, until
  // ReadAndRemove unlinks it.
  return tmpl;
}

std::string ReadAndRemove(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream out;
  out << f.rdbuf();
  ::unlink(path.c_str());
  return out.str();
}

}  // namespace

bool HeapProfilerAvailable() { return &HeapProfilerStart != nullptr && &GetHeapProfile != nullptr; }

rt::Error Profile(ProfileSender& sender, uint64_t host, std::string_view agent,
                  std::string_view option) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = option.find('/', start);
    // "cpu/30s" gives two parts, "cpu" one and "cpu/1s/2s" three; only two pass the check below.
    parts.push_back(option.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 2) return rt::Errorf("prof: option '%s' isn't type/duration", option);
  auto interval = rt::ParseDuration(parts[1]);
  if (!interval.ok())
    return rt::Errorf("prof: bad duration in option '%s': %v", option, interval.error());
  const std::string kind(parts[0]);
  const bool cpu = kind == "cpu";
  // Refusing heap here keeps the weak functions from being called when they are null.
  if (!cpu && !(kind == "heap" && HeapProfilerAvailable())) {
    return rt::Errorf("prof: bad profile type in option '%s'", option);
  }
  if (!cpu) HeapProfilerStart(TempPath().c_str());
  log::Printf("will send %s profile every %v", kind, *interval);
  for (;;) {
    std::string profile;
    std::string path;
    if (cpu) {
      path = TempPath();
      if (path.empty() || ProfilerStart(path.c_str()) == 0) {
        // The loop ends here, so the file made for this round is removed first.
        if (!path.empty()) ::unlink(path.c_str());
        return rt::Errorf("prof: error starting CPU profile: %v",
                          rt::Error::New("profiler already running"));
      }
    }
    rt::Sleep(*interval);
    if (cpu) {
      // Must come before the read: stopping writes the remaining samples to the file.
      ProfilerStop();
      profile = ReadAndRemove(path);
    } else if (char* p = GetHeapProfile()) {
      profile = p;
      // GetHeapProfile returns a malloc'ed string that the caller owns, so it is freed once
      // copied.
      std::free(p);
    }
    // A failed upload is only logged; its profile is dropped and the next round collects a new
    // one.
    if (rt::Error err = sender.SendProfile(host, agent, kind, profile)) {
      log::Warnln("error sending", kind, "profile:", err);
    } else {
      log::Println("sent", kind, "profile");
    }
  }
}

}  // namespace qx::prof

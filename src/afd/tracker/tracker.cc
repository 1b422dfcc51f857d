/*
 * Passes faults between the agents of a host through files in NotifyDir, in two loops that share
 * only unchanging settings. recordFaults selects over ticks and events and turns each recent event
 * into a file by way of WriteFaultFile. detectFaults lists the directory on each tick, reads new
 * files of other agents and offers the parsed events to its outbound channel; FaultsSeen carries
 * what it has handled from tick to tick. Start runs both on one copy of the tracker and lets the
 * end of either loop end the other.
 */
#include "afd/tracker/tracker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "api_client/json.h"
#include "log/log.h"
#include "robustly/robustly.h"
#include "rt/fmt.h"
#include "rt/select.h"
#include "rt/task.h"
#include "sys/oserror/oserror.h"

namespace qx::afd::tracker {

namespace {

constexpr auto kForgetAfter = std::chrono::seconds(5);
constexpr std::string_view kSuffix = ".fault";

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Gives up ownership: the destructor then finds -1 and closes nothing.
  int release() { return std::exchange(fd, -1); }
};

std::string Dump(const api_client::Event& e) {
  return rt::Sprintf(
      "api_client.Event{Start:%d, UUID:%q, Host:%d, Type:%q, Category:%q, Group:%q, Metric:%q, "
      "Duration:%v, Level:%q, Score:%v, Digest:%d, Message:%q, Meta:%q, Action:%q, Alert:%d, "
      "Internal:%t, Resolved:%t}",
      static_cast<uint32_t>(e.Start), e.UUID, e.Host, e.Type, e.Category, e.Group, e.Metric,
      e.Duration, e.Level, e.Score, e.Digest, e.Message, e.Meta, e.Action, e.Alert, e.Internal,
      e.Resolved);
}

polytick::Time MTime(const struct stat& st) {
  return polytick::Time(std::chrono::duration_cast<polytick::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// write may take only part of the data, so the loop goes on with the rest; a call interrupted by a
// signal is repeated. path serves only the error text.
rt::Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return oserror::PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The names in a directory, sorted; `dir` stays open for the caller.
rt::Result<std::vector<std::string>> ListNames(int dir, const std::string& path) {
  // closedir also closes the descriptor under the stream, so the stream gets a duplicate. Both
  // share one read position, hence the rewind before reading.
  int copy = ::dup(dir);
  if (copy < 0) return oserror::PathError("open", path, errno);
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    int err = errno;
    ::close(copy);
    return oserror::PathError("open", path, err);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // readdir returns null at the end and on failure alike; only an errno cleared before each call
  // tells them apart.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return oserror::PathError("readdirent", path, err);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads a fault file of another agent without following a link, blocking
// on a FIFO or reading more than the limit. Sets *mtime from the open file.
rt::Result<std::string> ReadFaultFile(int dir, const std::string& name, polytick::Time* mtime) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK lets it return at once on a FIFO that
  // has no writer.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return oserror::PathError("open", name, errno);
  struct stat st {};
  // Asked of the open descriptor, so type, size and time belong to the very file that is read,
  // even if the name is replaced meanwhile. The time is set before the checks below, so the caller
  // learns it for a rejected file too.
  if (::fstat(fd.fd, &st) != 0) return oserror::PathError("stat", name, errno);
  *mtime = MTime(st);
  if (!S_ISREG(st.st_mode)) return rt::Error::New(name + ": not a regular file");
  if (st.st_size > kMaxFaultFileSize) {
    return rt::Error::New(rt::Sprintf("%s: larger than %d bytes", name, kMaxFaultFileSize));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return oserror::PathError("read", name, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may have grown since fstat, so the limit is checked again as bytes arrive; exactly
    // 65536 bytes still pass.
    if (static_cast<int64_t>(out.size()) > kMaxFaultFileSize) {
      return rt::Error::New(rt::Sprintf("%s: larger than %d bytes", name, kMaxFaultFileSize));
    }
  }
  return out;
}

// Decodes a fault file. The error is our own short text: the file is
// another program's and its bytes do not belong in our log.
rt::Error ParseFaultFile(std::string_view text, api_client::Event* e) {
  auto parsed = api_client::ParseFirst(text);
  if (!parsed.ok()) return rt::Error::New("not a JSON value");
  if (!parsed->is_object()) return rt::Error::New("not a JSON object");
  api_client::JsonReader r;
  api_client::FromJSON(*parsed, e, r);
  if (r.error()) return rt::Error::New("a member has the wrong type");
  return {};
}

}  // namespace

// With NotifyDir "/d" and FaultFileName "a-%s.fault", uuid "7" gives "/d/a-7.fault"; an empty
// NotifyDir gives the bare file name.
std::string Tracker::FaultFilePath(const std::string& uuid) const {
  std::string dir = NotifyDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + rt::Sprintf(FaultFileName.c_str(), uuid);
}

rt::Error Tracker::WriteFaultFile(const api_client::Event& e) const {
  auto json = api_client::Marshal(e);
  if (!json.ok()) return json.error();
  const std::string path = FaultFilePath(e.UUID);
  const std::string tmp = path + ".tmp";
  // O_EXCL refuses an existing name, links included. That return comes before the unlink below, so
  // a temporary file not created here stays untouched.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (fd.fd < 0) return oserror::PathError("open", tmp, errno);
  // The mode must not depend on the process's umask.
  rt::Error err;
  if (::fchmod(fd.fd, 0640) != 0) err = oserror::PathError("chmod", tmp, errno);
  if (!err) err = WriteAll(fd.fd, *json + "\n", tmp);
  // Closed even after an earlier error, which is then the one kept; release stops the destructor
  // from closing the number a second time.
  if (::close(fd.release()) != 0 && !err) err = oserror::PathError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = oserror::PathError("rename", tmp, errno);
  }
  if (err) ::unlink(tmp.c_str());
  return err;
}

void Tracker::recordFaults(const rt::Chan<polytick::Time>& ticks,
                           const rt::Chan<api_client::Event>& inbound,
                           checkin::State& state) const {
  polytick::Time now{};  // before the first tick nothing is too old
  bool done = false;
  while (!done) {
    rt::Select()
        .Recv(ticks,
              [&](std::optional<polytick::Time> t) {
                if (!t) {
                  done = true;
                  return;
                }
                now = *t;
                state.Ok();
              })
        .Recv(inbound,
              [&](std::optional<api_client::Event> e) {
                if (!e) {
                  done = true;
                  return;
                }
                // With an Interlude of 120 s, an event that began 121 s before the latest tick is
                // dropped and one of 119 s is written.
                if (e->Start.Time() + Interlude < now) {
                  log::Debugf("fault is too old, ignoring: %s", Dump(*e));
                  return;
                }
                if (rt::Error err = WriteFaultFile(*e)) log::Warnln(err);
              })
        .Wait();
  }
}

void Tracker::detectFaults(const rt::Chan<polytick::Time>& ticks,
                           const rt::Chan<api_client::Event>& outbound, checkin::State& state) {
  while (std::optional<polytick::Time> tick = ticks.Recv()) {
    const polytick::Time now = *tick;
    // Opened anew on each tick, so a directory that appears later is picked up.
    Fd dir(::open(NotifyDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    rt::Result<std::vector<std::string>> names =
        dir.fd < 0
            ? rt::Result<std::vector<std::string>>(oserror::PathError("open", NotifyDir, errno))
            : ListNames(dir.fd, NotifyDir);
    if (!names.ok()) {
      state.Error("");
      log::Warnln(names.error());
      continue;
    }
    state.Ok();
    for (const std::string& name : *names) {
      // The size test comes first because the subtraction would wrap around for a shorter name.
      if (name.size() < kSuffix.size() ||
          name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        continue;
      }
      if (name.find(AgentName) != std::string::npos) continue;  // our own
      if (auto seen = FaultsSeen.find(name); seen != FaultsSeen.end()) {
        if (now - seen->second > kForgetAfter) {
          // unlinkat removes a link itself, never what it points to.
          if (::unlinkat(dir.fd, name.c_str(), 0) != 0) {
            log::Debugln(oserror::PathError("remove", name, errno));
          }
          FaultsSeen.erase(seen);
        }
        continue;
      }
      // Marked before the file is read, so that an old, unreadable or malformed file is not tried
      // again on the next tick and is removed like the others.
      FaultsSeen[name] = now;
      polytick::Time mtime{};
      rt::Result<std::string> text = ReadFaultFile(dir.fd, name, &mtime);
      // mtime is still zero if the open or fstat failed; such a file goes on to the warning below.
      // An old file is skipped without one, even if it could not be read.
      if (mtime != polytick::Time{} && mtime < now - Interlude) continue;  // too old to count
      if (!text.ok()) {
        log::Warnln(text.error());
        continue;
      }
      api_client::Event e;
      if (rt::Error err = ParseFaultFile(*text, &e)) {
        log::Warnf("Couldn't unmarshall JSON for fault file %v: %v", name, err);
        continue;
      }
      if (outbound.TrySend(e)) {
        log::Println("acknowledged fault", name);
      } else {
        log::Debugln("couldn't send fault notification to channel");
        FaultsSeen.erase(name);  // picked up again on the next tick
      }
    }
  }
}

void Tracker::Start(polytick::Subscriber record, polytick::Subscriber watch,
                    rt::Chan<api_client::Event> faults_to_record,
                    rt::Chan<api_client::Event> faults_seen) {
  // The tasks share their own copy, kept alive by the captured pointer, so the caller's tracker
  // may go away and its FaultsSeen stays as it was.
  auto self = std::make_shared<Tracker>(*this);
  rt::Go("tracker.recordFaults", [self, record, watch, faults_to_record] {
    robustly::Run([&] {
      auto state = checkin::Start("tracker.recordFaults");
      checkin::ExitGuard exit(state);
      self->recordFaults(record.C(), faults_to_record, *state);
      // Ends the watcher's receive loop, which would otherwise go on without a recorder.
      watch.Nuke();
      record.Unsubscribe();
    });
  });
  rt::Go("tracker.detectFaults", [self, record, watch, faults_seen] {
    robustly::Run([&] {
      auto state = checkin::Start("tracker.detectFaults");
      checkin::ExitGuard exit(state);
      self->detectFaults(watch.C(), faults_seen, *state);
      record.Nuke();
      watch.Unsubscribe();
    });
  });
}

}  // namespace qx::afd::tracker

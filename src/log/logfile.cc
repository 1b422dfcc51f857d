#include "log/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>

#include "sys/oserror/oserror.h"

namespace qx::logfile {

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses a backup suffix: eight digits, a dot, four digits, and optionally a
// dot and a decimal index that fits an int. Anything else is not a backup.
std::optional<backupInfo> ParseSuffix(std::string_view suffix) {
  if (suffix.size() < 13 || suffix[8] != '.') return std::nullopt;
  if (!AllDigits(suffix.substr(0, 8)) || !AllDigits(suffix.substr(9, 4))) return std::nullopt;
  backupInfo b{std::string(suffix.substr(0, 13)), 0};
  std::string_view rest = suffix.substr(13);
  if (rest.empty()) return b;
  if (rest[0] != '.' || !AllDigits(rest.substr(1))) return std::nullopt;
  rest.remove_prefix(1);
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), b.index);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return b;
}

std::string FormatMinute(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d.%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

}  // namespace

logFileWriter::logFileWriter(std::string file_name, Options opts, Clock now)
    : fileName_(std::move(file_name)), opts_(opts), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

logFileWriter::~logFileWriter() { CloseFile(); }

void logFileWriter::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

rt::Error logFileWriter::Check(size_t n) {
  if (fd_ >= 0) {
    struct stat at_path, open_file;
    if (::stat(fileName_.c_str(), &at_path) != 0 || ::fstat(fd_, &open_file) != 0 ||
        at_path.st_dev != open_file.st_dev || at_path.st_ino != open_file.st_ino) {
      // Removed, or moved away (and perhaps replaced): write to the path.
      CloseFile();
    } else if (opts_.MaxSize > 0 &&
               static_cast<uint64_t>(at_path.st_size) + n > static_cast<uint64_t>(opts_.MaxSize)) {
      CloseFile();
      Rotate(now_());
    }
  }
  if (fd_ < 0) {
    int fd = ::open(fileName_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return oserror::PathError("open", fileName_, errno);
    fd_ = fd;
    if (capturing_) Redirect();
  }
  return rt::Error();
}

void logFileWriter::StartCapture() {
  capturing_ = true;
  Redirect();
}

void logFileWriter::Redirect() const {
  if (fd_ < 0) return;
  // What the C library still buffers belongs before the switch.
  std::fflush(nullptr);
  if (opts_.CaptureStdout) ::dup2(fd_, STDOUT_FILENO);
  if (opts_.CaptureStderr) ::dup2(fd_, STDERR_FILENO);
}

rt::Result<size_t> logFileWriter::Write(std::string_view data) {
  if (rt::Error err = Check(data.size())) return err;
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return oserror::PathError("write", fileName_, errno);
    written += static_cast<size_t>(n);
  }
  return written;
}

rt::Error logFileWriter::Close() {
  int fd = fd_;
  fd_ = -1;
  if (fd < 0) return oserror::PathError("close", fileName_, EBADF);
  if (::close(fd) != 0) return oserror::PathError("close", fileName_, errno);
  return rt::Error();
}

std::string logFileWriter::BackupName(const backupInfo& b) const {
  std::string name = fileName_ + "." + b.ts;
  if (b.index > 0) name += "." + std::to_string(b.index);
  return name;
}

std::vector<backupInfo> logFileWriter::ListBackups() const {
  // A backup is "<name>.<suffix>" in the live file's directory; reading the
  // directory (rather than expanding a pattern) keeps characters of the
  // path that a pattern would treat specially from changing the match.
  std::string dir = ".";
  std::string base = fileName_;
  if (size_t slash = fileName_.rfind('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : fileName_.substr(0, slash);
    base = fileName_.substr(slash + 1);
  }
  const std::string prefix = base + ".";
  std::vector<backupInfo> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    if (auto b = ParseSuffix(name.substr(prefix.size()))) out.push_back(std::move(*b));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const backupInfo& a, const backupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

void logFileWriter::Rotate(std::chrono::system_clock::time_point now) {
  std::optional<std::vector<backupInfo>> listed;
  if (opts_.MaxBackups > 0) {
    listed = ListBackups();
    const size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;
    if (listed->size() > keep) {
      // Make room for the backup made below.
      for (size_t i = keep; i < listed->size(); ++i) ::unlink(BackupName((*listed)[i]).c_str());
      listed->resize(keep);
    }
  }
  const std::string ts = FormatMinute(now);
  if (!lastBackup_) {
    if (!listed) listed = ListBackups();
    lastBackup_ = listed->empty() ? backupInfo{} : listed->front();
  }
  if (lastBackup_->ts == ts) {
    lastBackup_->index++;
  } else {
    lastBackup_->ts = ts;
    lastBackup_->index = 0;
  }
  // After the clock went back and forth again, the name can already be a
  // backup: take the next free index of that minute instead of replacing it.
  struct stat st;
  while (::lstat(BackupName(*lastBackup_).c_str(), &st) == 0) lastBackup_->index++;
  // When the rename fails the live file stays; the next write finds it still
  // too large and tries again under the next name.
  ::rename(fileName_.c_str(), BackupName(*lastBackup_).c_str());
}

rt::Result<std::unique_ptr<logFileWriter>> New(std::string_view file_name, const Options& opts,
                                               Clock now) {
  auto w = std::make_unique<logFileWriter>(std::string(file_name), opts, std::move(now));
  if (rt::Error err = w->Check(0)) return err;
  return w;
}

}  // namespace qx::logfile

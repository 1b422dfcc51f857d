// The rotating log file: the logger's file sink.
//
// Appends to one named file. Before every write the path is looked up: when
// it no longer names the open file (removed, or moved away and replaced as
// logrotate does) the file is reopened at the path, created with mode 0640.
// When a write would take the file past MaxSize, the file is first renamed
// to a backup named after the UTC minute of rotation,
//
//   <name>.YYYYMMDD.hhmm      the first backup of that minute
//   <name>.YYYYMMDD.hhmm.N    the N-th further one (N = 1, 2, ...)
//
// and at most MaxBackups backups are kept. Only files whose suffix after
// "<name>." is exactly such a time stamp (and index) count as backups; no
// other file is ever deleted.
//
// Not thread-safe: the logger writes to it under its sink lock.
#ifndef QX_LOG_LOGFILE_H_
#define QX_LOG_LOGFILE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace qx::logfile {

struct Options {
  int64_t MaxSize = 0;  // bytes above which the file is rotated; <= 0: never
  int MaxBackups = 0;   // backups to keep; <= 0: all
  // Once StartCapture is called, standard error (descriptor 2) and output
  // (descriptor 1) are duplicates of the file's descriptor, so what anything
  // in the process writes there lands in the file; they follow the file
  // after every rotation or reopen.
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// One rotated file.
struct backupInfo {
  std::string ts;  // UTC rotation minute, "YYYYMMDD.hhmm"
  int index = 0;   // 0 for the first backup of that minute, then 1, 2, ...
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

class logFileWriter {
 public:
  logFileWriter(std::string file_name, Options opts, Clock now);
  logFileWriter(const logFileWriter&) = delete;
  logFileWriter& operator=(const logFileWriter&) = delete;
  ~logFileWriter();

  // Appends `data` (rotating or reopening first as needed); the number of
  // bytes written, or the open or write error.
  rt::Result<size_t> Write(std::string_view data);
  // Closes the current file; an error when none is open.
  rt::Error Close();
  // Points the captured standard descriptors (see Options) at the file, now
  // and after every later reopen.
  void StartCapture();

  // The backups of the file, newest first.
  std::vector<backupInfo> ListBackups() const;
  // The path of `b`.
  std::string BackupName(const backupInfo& b) const;

  // The path of the live file.
  const std::string& file_name() const { return fileName_; }

 private:
  friend rt::Result<std::unique_ptr<logFileWriter>> New(std::string_view, const Options&, Clock);

  // Makes sure a file is open and that `n` more bytes fit (see above).
  rt::Error Check(size_t n);
  void Rotate(std::chrono::system_clock::time_point now);
  void CloseFile();
  void Redirect() const;

  std::string fileName_;
  int fd_ = -1;
  Options opts_;
  std::optional<backupInfo> lastBackup_;
  Clock now_;
  bool capturing_ = false;
};

// Opens (creating when missing) `file_name` for appending. `now` replaces the
// wall clock that names backups (tests).
rt::Result<std::unique_ptr<logFileWriter>> New(std::string_view file_name, const Options& opts,
                                               Clock now = nullptr);

}  // namespace qx::logfile

#endif  // QX_LOG_LOGFILE_H_

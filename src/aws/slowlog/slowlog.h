// Tails the newest PostgreSQL log file of an RDS instance through the RDS
// API, as complete lines on a channel.
//
// The reader polls the instance's log file list, downloads the current
// file portion by portion with the API's "file:offset" markers and sends
// each complete, non-empty line (without its line feed); an empty line
// tells the parser that a new file starts or that bytes were skipped. It
// starts at the end of the newest file, follows rotation to the next file
// from its start, skips forward over portions the API refuses as binary
// data (first asking for fewer lines, then moving the marker on by 1024,
// 2048, ... bytes), backs off when throttled, and jumps to the end of the
// file when the driver offers true on `reset` (looked at after each
// download that made progress). Sending waits while the line channel is
// full, so the downloads go at the parser's pace.
//
// FetchSlowLogFromRDS returns only when no log file can be found at start,
// or when `stop` (tests) is closed.
#ifndef QX_AWS_SLOWLOG_SLOWLOG_H_
#define QX_AWS_SLOWLOG_SLOWLOG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "aws/rds.h"
#include "rt/chan.h"
#include "rt/duration.h"
#include "rt/error.h"

namespace qx::slowlog {

// A position parsed from a marker.
struct fileIndex {
  int fileID = 0;
  int64_t markerIdx = 0;
  friend bool operator==(const fileIndex&, const fileIndex&) = default;
};

// What the reader waits with and reads the time from; tests replace them.
struct ReaderDeps {
  std::function<void(rt::Duration)> sleep;  // null: rt::Sleep
  std::function<std::chrono::system_clock::time_point()> now;
  rt::Signal stop;  // closed: the reader returns at its next wait
};

void FetchSlowLogFromRDS(const rt::Chan<std::string>& lines, const rt::Chan<bool>& reset,
                         aws::RDSAPI& rds, const std::string& instance, const std::string& region,
                         int64_t lines_per_download, const std::string& start_file,
                         const std::string& filter, ReaderDeps deps = {});

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The file written in the last minute ("postgresql" in its name).
rt::Result<std::string> getSlowlogFilename(aws::RDSAPI& rds, const std::string& instance,
                                           const Clock& now);
// (the names of the two newest files of the last 3 hours, the newest name).
rt::Result<std::pair<std::string, std::string>> getSlowlogFilenameHash(aws::RDSAPI& rds,
                                                                       const std::string& instance,
                                                                       const std::string& filter,
                                                                       const Clock& now);

struct Portion {
  std::string data;  // complete lines, the last line feed dropped
  bool pending = false;
};
// One download at `*marker` ("": the file's last line only). On success
// `*current` and `*marker` move to the end of the complete lines returned;
// on an error neither changes.
rt::Result<Portion> getSlowLogFromRDS(aws::RDSAPI& rds, const std::string& file,
                                      const std::string& instance, int64_t lines_per_download,
                                      fileIndex* current, std::string* marker);

// Adds n to the offset of a "file:offset" marker; false (and no change)
// for any other marker.
bool incrementMarker(std::string* marker, int64_t n);

rt::Error wrapError(const std::string& prefix, const rt::Error& err);

}  // namespace qx::slowlog

#endif  // QX_AWS_SLOWLOG_SLOWLOG_H_

/*
 * Follows the newest slow log file of an RDS instance and sends its lines to a channel. The loop
 * in FetchSlowLogFromRDS lists files when `check` is set, moves to a newer file, downloads from
 * `marker`, and hands on the lines if the position has advanced. `marker` is a "file:offset" text
 * carried from one download to the next; getSlowLogFromRDS moves it only on success, so a failed
 * call can be repeated from the same place. Binary data is first met with smaller downloads and
 * then by skipping ahead in growing steps.
 */
#include "aws/slowlog/slowlog.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <vector>

#include "log/log.h"
#include "rt/fmt.h"
#include "rt/task.h"

namespace qx::slowlog {
namespace {

// Starts with a newline, so removing it also removes the line break put in front of the notice.
constexpr std::string_view kTruncated = "\n [Your log message was truncated]\n";
constexpr int64_t kMinLines = 625;
constexpr int64_t kFirstSkip = 1024;
constexpr int kReducedReadsLimit = 20;
// `latest` compares an error's message with this whole text to recognise an empty listing, so the
// functions that return it must add nothing to it.
constexpr std::string_view kNoFiles = "DescribeDBLogFiles returned no files";

int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  // Cut to whole seconds before scaling: 12.987 s gives 12000.
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() * 1000;
}

bool Contains(const rt::Error& err, std::string_view part) {
  // The first test makes an unset error match nothing.
  return err && err.message().find(part) != std::string::npos;
}

// Decimal digits with an optional sign, nothing else.
bool ParseInt64(const std::string& s, int64_t* out, std::string* why) {
  // strtoll reports overflow only through errno and does not clear it, so an old ERANGE would
  // otherwise be taken for a new one.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // strtoll skips leading blanks and stops quietly at the first bad character. The blank test and
  // the end test reject " 12" and "12x".
  if (s.empty() || *end != '\0' || std::isspace(static_cast<unsigned char>(s[0]))) {
    *why = rt::Sprintf("parsing %q: invalid syntax", s);
    return false;
  }
  if (errno == ERANGE) {
    *why = rt::Sprintf("parsing %q: value out of range", s);
    return false;
  }
  *out = v;
  return true;
}

// "f:o" split in two at the one ':'; false for any other form.
bool SplitMarker(const std::string& m, std::string* a, std::string* b) {
  size_t colon = m.find(':');
  if (colon == std::string::npos || m.find(':', colon + 1) != std::string::npos) return false;
  *a = m.substr(0, colon);
  *b = m.substr(colon + 1);
  return true;
}

rt::Error DownloadError(const std::string& text) {
  return rt::Error::New("DownloadDBLogFilePortion failed: " + text);
}

}  // namespace

rt::Error wrapError(const std::string& prefix, const rt::Error& err) {
  // The original message stays inside the new one, so the reader can still search a wrapped error
  // for "Throttl" or "contains binary data".
  return rt::Error::WithCause(prefix + err.message(), err);
}

// Moves the offset of a "file:offset" marker: "3:100" with n = 1024 becomes "3:1124". Returns
// false and leaves the marker as it was when it is null, is not of that form, or would overflow.
bool incrementMarker(std::string* marker, int64_t n) {
  std::string a, b, why;
  int64_t off = 0, moved = 0;
  // An offset the skip would carry past 64 bits is no offset to move on to.
  if (marker == nullptr || !SplitMarker(*marker, &a, &b) || !ParseInt64(b, &off, &why) ||
      __builtin_add_overflow(off, n, &moved)) {
    return false;
  }
  *marker = a + ":" + std::to_string(moved);
  return true;
}

rt::Result<std::string> getSlowlogFilename(aws::RDSAPI& rds, const std::string& instance,
                                           const Clock& now) {
  auto files = rds.DescribeDBLogFiles(
      {instance, "postgresql", UnixMillis(now() - std::chrono::seconds(60)), 1});
  if (!files.ok()) return files.error();
  // No file written in the last 60 seconds is reported as an error, which `latest` turns into a
  // wider search.
  if (files->empty()) return rt::Error::New(std::string(kNoFiles));
  return (*files)[0].LogFileName.value_or("");
}

// Returns a fingerprint of the file set and the newest name. The fingerprint is the two newest
// names joined, so it changes when a new file takes the lead.
rt::Result<std::pair<std::string, std::string>> getSlowlogFilenameHash(aws::RDSAPI& rds,
                                                                       const std::string& instance,
                                                                       const std::string& filter,
                                                                       const Clock& now) {
  auto files =
      rds.DescribeDBLogFiles({instance, filter, UnixMillis(now() - std::chrono::hours(3)), 10});
  if (!files.ok()) return files.error();
  if (files->empty()) return rt::Error::New(std::string(kNoFiles));
  // Ten is also the number sent in the request, so a list that long may not be the whole set.
  if (files->size() >= 10) return rt::Error::New("DescribeDBLogFiles returned too many files");
  std::vector<aws::DBLogFile> sorted = *files;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const aws::DBLogFile& a, const aws::DBLogFile& b) {
                     // Newest first. A file without a time counts as 0 and goes last, and the
                     // stable sort keeps the service's order among equals.
                     return a.LastWritten.value_or(0) > b.LastWritten.value_or(0);
                   });
  std::string newest = sorted[0].LogFileName.value_or("");
  std::string hash = newest;
  if (sorted.size() > 1) hash += sorted[1].LogFileName.value_or("");
  return std::make_pair(hash, newest);
}

rt::Result<Portion> getSlowLogFromRDS(aws::RDSAPI& rds, const std::string& file,
                                      const std::string& instance, int64_t lines_per_download,
                                      fileIndex* current, std::string* marker) {
  aws::DownloadDBLogFilePortionInput in{instance, file, std::nullopt, std::nullopt};
  if (marker->empty()) {
    // With no marker there is no place to continue from. One line is asked for, mainly to learn
    // the marker at the end of the file.
    in.NumberOfLines = 1;
  } else {
    in.Marker = *marker;
    // Zero leaves the line count out of the request.
    if (lines_per_download != 0) in.NumberOfLines = lines_per_download;
  }
  auto out = rds.DownloadDBLogFilePortion(in);
  if (!out.ok()) return wrapError("DownloadDBLogFilePortion failed: ", out.error());
  if (!out->LogFileData) return DownloadError("LogFileData is nil");
  if (!out->AdditionalDataPending) return DownloadError("AdditionalDataPending is nil");
  if (!out->Marker) return DownloadError("Marker is nil");
  std::string a, b, why;
  if (!SplitMarker(*out->Marker, &a, &b)) return DownloadError("Marker format not recognized");
  int64_t file_id = 0, offset = 0;
  // The file number must fit fileIndex's int, so it is parsed as 64 bits and then range-checked.
  if (!ParseInt64(a, &file_id, &why) || file_id < std::numeric_limits<int>::min() ||
      file_id > std::numeric_limits<int>::max()) {
    // `why` is empty when the number parsed but did not fit an int, so that message is made here.
    return DownloadError("Atoi " +
                         (why.empty() ? rt::Sprintf("parsing %q: value out of range", a) : why));
  }
  if (!ParseInt64(b, &offset, &why)) return DownloadError("ParseInt " + why);
  fileIndex pos{static_cast<int>(file_id), offset};

  std::string data = std::move(*out->LogFileData);
  bool truncated = false;
  // The notice goes first; otherwise its final newline would be taken as the end of the last
  // complete line.
  if (data.size() >= kTruncated.size() &&
      std::string_view(data).substr(data.size() - kTruncated.size()) == kTruncated) {
    data.resize(data.size() - kTruncated.size());
    truncated = true;
  }
  bool cut = false;
  // Drops the partial line after the last newline. Data with no newline, or with one only at the
  // very start, is kept whole so that the reader still advances.
  if (size_t nl = data.rfind('\n'); nl != std::string::npos && nl > 0) {
    data.resize(nl);
    cut = true;
  }
  // The next download starts right after the last complete line kept,
  // counted from where this one was asked to start: the returned marker
  // also covers the partial line left out.
  std::string next = *out->Marker;
  std::string asked_file, asked_off;
  int64_t asked_id = 0, asked = 0, adjusted = 0;
  // Adjusts only when the request named the same file and a positive offset; otherwise the
  // service's marker stands. Asked from "3:100", the data "one\ntwo\nthr" is cut to 7 bytes, so
  // the next offset is 100 + 7 + 1 = 108, the start of "thr".
  if (SplitMarker(*marker, &asked_file, &asked_off) && ParseInt64(asked_file, &asked_id, &why) &&
      ParseInt64(asked_off, &asked, &why) && asked_id == pos.fileID && asked > 0 &&
      !__builtin_add_overflow(asked, static_cast<int64_t>(data.size()) + (cut ? 1 : 0),
                              &adjusted)) {
    log::Debugf("adjusted marker %v -> %v", *out->Marker, adjusted);
    // The position must follow the marker, because the caller judges progress by it. An empty
    // answer gives back the offset asked for and so counts as nothing new.
    pos.markerIdx = adjusted;
    next = std::to_string(pos.fileID) + ":" + std::to_string(adjusted);
  }
  log::Debugf("AdditionalDataPending=%v LogFileData=%v Marker:[%v -> %v] truncated=%v",
              *out->AdditionalDataPending, data.size(), *marker, next, truncated);
  *marker = next;
  *current = pos;
  return Portion{std::move(data), *out->AdditionalDataPending};
}

// Runs until `stop` closes, or returns early if no start file is given and none can be found. An
// empty string on `lines` is a signal, not log text: it is sent at the start, when reading begins
// on a new file set, and after a step past binary data.
void FetchSlowLogFromRDS(const rt::Chan<std::string>& lines, const rt::Chan<bool>& reset,
                         aws::RDSAPI& rds, const std::string& instance,
                         const std::string& /*region*/, int64_t lines_per_download,
                         const std::string& start_file, const std::string& filter,
                         ReaderDeps deps) {
  if (!deps.now) deps.now = std::chrono::system_clock::now;
  // False when the reader is to stop.
  auto wait = [&](rt::Duration d) {
    if (deps.stop.Closed()) return false;
    if (deps.sleep) {
      deps.sleep(d);
    } else {
      deps.stop.WaitFor(d);
    }
    // Looks at `stop` again, as it may have closed during the wait.
    return !deps.stop.Closed();
  };

  // The file written last: the one of the last minute, else (a quiet
  // server) the newest of the last three hours.
  auto latest = [&](const std::string& newest_known) -> rt::Result<std::string> {
    auto name = getSlowlogFilename(rds, instance, deps.now);
    // Only the empty listing leads to the fallback; other errors go back to the caller.
    if (name.ok() || name.error().message() != kNoFiles) return name;
    // A known newest name saves the second listing.
    if (!newest_known.empty()) return newest_known;
    auto hash = getSlowlogFilenameHash(rds, instance, filter, deps.now);
    if (!hash.ok()) return hash.error();
    return hash->second;
  };

  std::string current_file = start_file;
  if (current_file.empty()) {
    auto name = latest("");
    if (!name.ok()) {
      log::Warnln("Error getting slowlog filename:", name.error());
      return;
    }
    current_file = *name;
  }
  std::string newest_file;
  {
    auto hash = getSlowlogFilenameHash(rds, instance, filter, deps.now);
    if (!hash.ok()) log::Fatalln("Error getting slowlog filename:", hash.error());
    newest_file = hash->second;
  }
  lines.Send("");

  // With last_hash empty the first good listing counts as new. The marker is empty then too and
  // stays so, so reading starts at the end of the file and not at its beginning.
  std::string last_hash, marker;
  fileIndex current, previous;
  bool check = true;
  int64_t nlines = lines_per_download;
  int64_t skip = kFirstSkip;
  int reduced_reads = 0, skip_calls = 0;
  auto reset_params = [&] {
    nlines = lines_per_download;
    skip = kFirstSkip;
    reduced_reads = 0;
    skip_calls = 0;
  };

  for (;;) {
    if (deps.stop.Closed()) return;
    // 1. The file list, when asked for.
    if (check) {
      auto hash = getSlowlogFilenameHash(rds, instance, filter, deps.now);
      if (!hash.ok() || hash->first.empty() || hash->second.empty()) {
        if (!hash.ok()) {
          log::Warnln("Error getting slowlog filename:", hash.error());
        } else {
          log::Warnln("Error getting slowlog filename:");
        }
        // The stem matches both "Throttling" and "Throttled". Those errors wait 30 seconds, other
        // failures 3, and `check` stays set so the listing is tried again.
        if (!wait(Contains(hash.error(), "Throttl") ? std::chrono::seconds(30)
                                                    : std::chrono::seconds(3))) {
          return;
        }
        continue;
      }
      newest_file = hash->second;
      if (hash->first != last_hash && newest_file == current_file) {
        // A new file set whose newest file is the one being read: read it
        // from its start.
        if (!marker.empty()) marker = "0";
        lines.Send("");
        last_hash = hash->first;
        check = false;
      }
      // Otherwise download anyway, checking again next time; with no
      // marker the download picks up at the end of the newest file.
    }
    // 2. Follow a new newest file.
    if (newest_file != current_file) {
      auto name = latest(newest_file);
      if (!name.ok()) {
        log::Warnln("Error getting slowlog filename:", name.error());
        if (!wait(std::chrono::seconds(3))) return;
        continue;
      }
      current_file = newest_file = *name;
    }
    // 3. Download.
    auto portion = getSlowLogFromRDS(rds, newest_file, instance, nlines, &current, &marker);
    if (!portion.ok()) {
      const rt::Error& err = portion.error();
      if (Contains(err, "contains binary data")) {
        ++skip_calls;
        // Halves the download and retries at once, with 625 lines as the floor: 2000, 1000, 625. A
        // configured count at or below the floor goes straight to skipping.
        if (nlines > kMinLines) {
          nlines = std::max(nlines / 2, kMinLines);
          continue;
        }
        // Steps of 1024, 2048, 4096 bytes and so on, so long binary stretches take few calls. The
        // second test keeps the doubling below from overflowing.
        if (incrementMarker(&marker, skip) && skip <= std::numeric_limits<int64_t>::max() / 2) {
          log::Warnf("Slow log reading error [markerAws=%s] will skip %d bytes: %s", marker, skip,
                     err);
          skip *= 2;
        } else {
          // The marker could not be moved on, so it is dropped and the next download starts again
          // at the end of the newest file.
          marker.clear();
          log::Warnf("Slow log reading error, skipping file: %s", err);
          reset_params();
        }
        lines.Send("");
      } else {
        log::Warnln("Slow log reading error:", err);
        // Together with the 3 seconds below, throttling waits 30 seconds in all.
        if (Contains(err, "Throttl") && !wait(std::chrono::seconds(27))) return;
        reset_params();
      }
      if (!wait(std::chrono::seconds(3))) return;
      check = true;
      continue;
    }
    // 5. Back to full downloads once past the binary data.
    if (nlines < lines_per_download) {
      if (skip != kFirstSkip) {
        // The steps form a doubling series, so their sum is the next step less the first: after
        // 1024, 2048 and 4096, skip is 8192 and 7168 bytes were passed.
        log::Printf("successfully skipped binary data; skipped %d bytes with %d API calls",
                    skip - kFirstSkip, skip_calls);
        // Only with smaller downloads, and no skip, does the reader wait for 20 good reads before
        // it returns to full size.
        reset_params();
      } else if (++reduced_reads >= kReducedReadsLimit) {
        log::Println("binary data disappeared; resetting read parameters");
        reset_params();
      }
    }
    // 6. Hand on what is new.
    if (current.markerIdx > previous.markerIdx || current.fileID != previous.fileID) {
      const std::string& data = portion->data;
      for (size_t start = 0; start <= data.size();) {
        size_t nl = data.find('\n', start);
        size_t end = nl == std::string::npos ? data.size() : nl;
        // Empty lines are left out, which keeps the empty string free for use as a signal.
        if (end > start) lines.Send(data.substr(start, end - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      // Polls without blocking, and only after the lines of this download have been sent.
      if (auto r = reset.IsNil() ? rt::Received<bool>{} : reset.TryRecv(); r.ok() && *r.value) {
        log::Println("resetting read pointer");
        marker.clear();
        check = true;
        // Makes the next listing count as new, so the reader starts over as at startup: empty
        // signal, no marker, end of the file.
        last_hash.clear();
        continue;
      }
      // Pending data is fetched at once; otherwise the file gets 5 seconds to grow.
      if (!portion->pending && !wait(std::chrono::seconds(5))) return;
      // While the file keeps growing there is no need to list files. A pass without progress sets
      // `check` again, which is how a newer file gets noticed.
      check = false;
    } else {
      if (!wait(std::chrono::seconds(5))) return;
      check = true;
    }
    // 7.
    previous = current;
  }
}

}  // namespace qx::slowlog

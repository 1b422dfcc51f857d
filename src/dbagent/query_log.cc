/*
 * Turns query events into CSV records and appends them to a file. Open is the way to get a
 * QueryLog, which owns the stream until its destructor closes it; logQuery formats one record and
 * leaves it to the stream's buffer, and Flush pushes the buffer to the file. A write error may
 * therefore show up only at a later logQuery or at Flush.
 */
#include "dbagent/query_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "rt/fmt.h"

namespace qx::dbagent {

namespace {

bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  // PostgreSQL's COPY can take a bare \. as the end of the data.
  if (f == "\\.") return true;
  if (f[0] == ' ' || f[0] == '\t' || f[0] == '\n' || f[0] == '\v' || f[0] == '\f' || f[0] == '\r') {
    return true;
  }
  return f.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

std::string CsvRecord(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out.push_back(',');
    first = false;
    if (!NeedsQuotes(f)) {
      out.append(f);
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      // A quote inside a quoted field is doubled: a"b is written as "a""b".
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
  return out;
}

std::string FormatQueryLogTime(ts::TimePoint t) {
  using namespace std::chrono;
  // Rounding down, not toward zero, keeps ns from going negative before 1970: half a second before
  // the epoch gives second -1 and 500000000 ns.
  auto secs = floor<seconds>(t);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  auto day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss<seconds> tod(secs - day);
  std::string out =
      rt::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (ns != 0) {
    std::string frac = rt::Sprintf("%09d", ns);
    // 005000000 becomes 005. Since ns is not zero, a digit other than 0 is found.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

rt::Result<std::unique_ptr<QueryLog>> QueryLog::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return rt::Error::New(rt::Sprintf("open %s: %s", path, std::strerror(errno)));
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return rt::Error::New(rt::Sprintf("open %s: %s", path, std::strerror(e)));
  }
  return std::unique_ptr<QueryLog>(new QueryLog(f));
}

QueryLog::~QueryLog() { std::fclose(f_); }

rt::Error QueryLog::logQuery(const query::QueryEvent& e) {
  std::string rec = CsvRecord(
      {FormatQueryLogTime(e.Timestamp()), std::to_string(e.QueryID()), e.Digest(), e.Text()});
  if (std::fwrite(rec.data(), 1, rec.size(), f_) != rec.size()) {
    return rt::Error::New(std::strerror(errno));
  }
  return {};
}

rt::Error QueryLog::Flush() {
  if (std::fflush(f_) != 0) return rt::Error::New(std::strerror(errno));
  return {};
}

}  // namespace qx::dbagent

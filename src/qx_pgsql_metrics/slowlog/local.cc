/*
 * Finds the server's log file, opens it and feeds its lines to the slow-log path from a background
 * task. StartLocalSlowLog gets the path from getSlowLogSourceFile, starts the consumer of the line
 * channel and then runs SendFileLines in the task. Closing the channel marks the end of input, and
 * the signal returned by the consumer marks the end of processing; the task interrupts the process
 * only after both.
 */
#include "qx_pgsql_metrics/slowlog/local.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/signals/signals.h"
#include "log/log.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/channels.h"
#include "qx_pgsql_metrics/showall/showall.h"
#include "rt/strings.h"
#include "rt/task.h"

namespace qx::main {

namespace {

// Time for the last samples to reach the backend: the sender sends once a
// second.
constexpr auto kSampleGrace = std::chrono::seconds(2);

// How often the reader looks at its stop channel, in lines.
constexpr uint64_t kStopCheckLines = 1024;

}  // namespace

// The directories come from captured settings and only the file name from a query. The resulting
// path is opened by this process, so the server's files must be reachable under the same path
// here.
rt::Result<std::string> getSlowLogSourceFile(dbcontrol::DB& db, int64_t show_variables) {
  if (show_variables <= 0) return rt::Error::New("log_directory var not found");
  showall::Vars vars = showall::GetVars();
  std::string log_dir = std::string(rt::TrimSpace(vars["log_directory"]));
  if (log_dir.empty()) return rt::Error::New("log_directory var not found");
  std::string data_dir = std::string(rt::TrimSpace(vars["data_directory"]));
  if (data_dir.empty()) return rt::Error::New("data_directory var not found");
  std::string name;
  // pg_ls_dir also lists subdirectories, hence the isdir filter. The server resolves a relative
  // directory against its data directory, which matches the path built below. Names sort as text,
  // so the newest file wins only if its name sorts last, as with dates written year first.
  if (rt::Error err = db.QueryRow(metricagent::SQLCommentPrefix() +
                                      "SELECT f FROM pg_ls_dir($1) AS f "
                                      "WHERE NOT (pg_stat_file($1 || '/' || f)).isdir "
                                      "ORDER BY f DESC LIMIT 1",
                                  log_dir)
                          .Scan(name)) {
    return err;
  }
  if (log_dir[0] == '/') return log_dir + "/" + name;
  return data_dir + "/" + log_dir + "/" + name;
}

rt::Result<uint64_t> SendFileLines(std::FILE* f, const rt::Chan<std::string>& lines,
                                   const rt::Chan<bool>& stop) {
  std::vector<char> buf(1 << 16);
  std::string line;
  // Counts skipped lines too, so warnings give the position in the file: five lines with two
  // overlong ones end with number 5 and sent 3.
  uint64_t number = 0;  // of the line being read, from 1
  uint64_t sent = 0;
  bool skipping = false;
  auto finish = [&] {
    ++number;
    if (skipping) {
      log::Warnf("Slow-log: line %d longer than %d bytes skipped", number, kMaxSlowLogLine);
    } else {
      // Drops one carriage return, so "a\r\n" is sent as "a". It has already counted toward the
      // length limit.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.Send(std::move(line));
      ++sent;
    }
    // A moved-from string has no specified value, so it is emptied before the next line is
    // gathered in it.
    line.clear();
    skipping = false;
  };
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n == 0) {
      // fread returns 0 at the end of the file as well as on an error; ferror tells the two apart.
      if (std::ferror(f)) return rt::Error::New(std::strerror(errno));
      break;
    }
    std::string_view chunk(buf.data(), n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // Checked before appending, so a line gathered over several blocks never grows past the
        // limit. The rest of an overlong line is discarded as it is read.
        if (line.size() + part.size() > kMaxSlowLogLine) {
          skipping = true;
          line.clear();
          line.shrink_to_fit();
        } else {
          line.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      finish();
      // Polled once per 1024 lines: with a stop closed from the start, a file of 5000 short lines
      // yields 1024.
      if (number % kStopCheckLines == 0 && stop.TryRecv().status == rt::RecvStatus::kClosed) {
        return sent;
      }
    }
  }
  // The last line may lack a line feed. An overlong one has left `line` empty, so `skipping` is
  // tested too, or its warning would be lost.
  if (!line.empty() || skipping) finish();
  return sent;
}

void StartLocalSlowLog(dbcontrol::DB& db, int64_t show_variables,
                       const rt::Chan<telemetry::Sample>& metrics,
                       const metricagent::QuerySampleChan& samples,
                       const SlowLogServices& services) {
  log::Println("Off-Host; Slow-log source:", "local");
  rt::Chan<std::string> lines(kSlowLogLineCapacity);
  auto path = getSlowLogSourceFile(db, show_variables);
  if (!path.ok()) log::Fatal("log_directory variable not found in the db: ", path.error());
  std::FILE* f = std::fopen(path->c_str(), "rb");
  if (f == nullptr) log::Fatalln(rt::Sprintf("open %s: %s", *path, std::strerror(errno)));
  log::Println("Off-Host; Slow-log file: " + *path);
  rt::Signal done = startMonitoringSlowLog(lines, {}, metrics, samples, services);
  rt::Chan<bool> stop = services.ticker ? services.ticker->StopCh() : rt::Chan<bool>();
  rt::Go("slowlog.local", [f, lines, done, stop, samples, file = *path] {
    rt::Result<uint64_t> sent = SendFileLines(f, lines, stop);
    std::fclose(f);
    // Must come before the wait, since the path finishes only when its input ends. A read error is
    // raised after the wait, so lines already sent are still processed.
    lines.Close();
    done.Wait();
    if (!sent.ok()) log::Fatalln(rt::Sprintf("read %s: %v", file, sent.error()));
    // The last samples of the file still pass the EXPLAIN step and wait
    // for the sender's next tick; the stop would drop them.
    if (stop.TryRecv().status != rt::RecvStatus::kClosed) {
      // Polls for up to five seconds, 50 times 100 ms, until the sample channel is empty.
      for (int i = 0; i < 50 && samples.Len() > 0; ++i) rt::Sleep(std::chrono::milliseconds(100));
      rt::Sleep(kSampleGrace);
    }
    log::Println("Slow-log consumed, exiting");
    core::signals::SelfInterrupt();
  });
}

}  // namespace qx::main

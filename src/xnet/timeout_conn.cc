/*
 * Wraps a connection so that reads and writes time out, and counts how many wrappers are open.
 * WrapWithTimeout raises the counters, builds the log prefix and creates the TimeoutConn; Read and
 * Write refresh the deadline and pass errors to CheckTimeout. Close and CheckTimeout share
 * closed_, and whichever sets it first lowers the open count, so each wrapper is subtracted once.
 */
#include "xnet/timeout_conn.h"

#include <sys/time.h>

#include <atomic>
#include <ctime>

#include "core/uptime/uptime.h"
#include "log/log.h"
#include "rt/fmt.h"

namespace qx::xnet {
namespace {

std::atomic<uint32_t> conn_serial{0};
std::atomic<uint32_t> open_conns{0};

// Local time as 20060102150405 with up to two digits of hundredths, trailing
// zeros dropped ("20261218201203.4").
std::string WrapTime() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  std::string out = buf;
  // 405000 microseconds give 40, printed as ".40" and trimmed to ".4"; 5 gives ".05". Zero skips
  // the fraction altogether.
  int hundredths = static_cast<int>(tv.tv_usec / 10000);
  if (hundredths != 0) {
    char frac[8];
    std::snprintf(frac, sizeof frac, ".%02d", hundredths);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

class TimeoutConn : public Conn {
 public:
  TimeoutConn(std::unique_ptr<Conn> conn, std::string head, rt::Duration rw_timeout)
      : conn_(std::move(conn)), head_(std::move(head)), rw_timeout_(rw_timeout) {}
  ~TimeoutConn() override { (void)Close(); }

  rt::Result<size_t> Read(std::span<char> buf) override {
    uint32_t now = static_cast<uint32_t>(uptime::GetUptimeSeconds());
    // Calls within the same second share one deadline. With a 30 s time-out set at 100.1, a read
    // at 100.9 has 29.2 s left.
    if (now != uptime_on_rd_deadline_) {
      uptime_on_rd_deadline_ = now;
      (void)conn_->SetReadDeadline(Clock::now() + rw_timeout_);
    }
    auto n = conn_->Read(buf);
    if (!n.ok()) CheckTimeout(n.error(), "read");
    return n;
  }

  rt::Result<size_t> Write(std::span<const char> buf) override {
    uint32_t now = static_cast<uint32_t>(uptime::GetUptimeSeconds());
    if (now != uptime_on_wr_deadline_) {
      uptime_on_wr_deadline_ = now;
      (void)conn_->SetWriteDeadline(Clock::now() + rw_timeout_);
    }
    auto n = conn_->Write(buf);
    if (!n.ok()) CheckTimeout(n.error(), "write");
    return n;
  }

  rt::Error Close() override {
    // The exchange lets one caller alone do the count, and fetch_sub returns the old value, hence
    // the - 1. The wrapped Close runs on every call, so it has to accept being called again.
    if (closed_.exchange(1) == 0) {
      uint32_t open = open_conns.fetch_sub(1) - 1;
      log::Debugln(head_, "close;", open, "open");
    }
    return conn_->Close();
  }

  std::string LocalAddr() const override { return conn_->LocalAddr(); }
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  rt::Error SetDeadline(Deadline) override { return rt::Error(); }
  rt::Error SetReadDeadline(Deadline) override { return rt::Error(); }
  rt::Error SetWriteDeadline(Deadline) override { return rt::Error(); }
  int fd() const override { return conn_->fd(); }
  // Does not set closed_, so the wrapper still counts as open until Close or destruction.
  int Release() override { return conn_->Release(); }

 private:
  void CheckTimeout(const rt::Error& err, std::string_view op) {
    if (!IsTimeout(err)) return;
    if (closed_.exchange(1) == 0) {
      uint32_t open = open_conns.fetch_sub(1) - 1;
      log::Println(head_, op, "timeout, closing;", open, "open");
      (void)conn_->Close();
    } else {
      log::Println(head_, op, "timeout");
    }
  }

  std::unique_ptr<Conn> conn_;
  std::string head_;
  rt::Duration rw_timeout_;
  // Touched only by readers and only by writers respectively.
  uint32_t uptime_on_rd_deadline_ = 0;
  uint32_t uptime_on_wr_deadline_ = 0;
  std::atomic<uint32_t> closed_{0};
};

}  // namespace

std::unique_ptr<Conn> WrapWithTimeout(std::unique_ptr<Conn> conn, std::string_view address,
                                      rt::Duration rw_timeout) {
  // conn must not be null, as even the destructor calls through it. fetch_add returns the old
  // value, so serials start at 1.
  uint32_t serial = conn_serial.fetch_add(1) + 1;
  uint32_t open = open_conns.fetch_add(1) + 1;
  std::string head = rt::Sprintf("{conn:%d (%s) addr:%s tout:%s}", serial, WrapTime(), address,
                                 rt::FormatDuration(rw_timeout));
  log::Debugln(head, "dial;", open, "open");
  return std::make_unique<TimeoutConn>(std::move(conn), std::move(head), rw_timeout);
}

uint32_t OpenConnCount() { return open_conns.load(); }

}  // namespace qx::xnet

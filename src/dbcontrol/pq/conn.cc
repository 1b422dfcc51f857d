#include "dbcontrol/pq/conn.h"

#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dbcontrol/pq/conn_internal.h"
#include "log/log.h"
#include "rt/fmt.h"

namespace qx::pq {
namespace conn_internal {

std::atomic<uint32_t> conn_serial{0};
std::atomic<uint32_t> open_conns{0};

int Deadline::RemainingMs() const {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

int PollUntil(int fd, short events, Deadline d) {
  for (;;) {
    int ms = d.RemainingMs();
    if (ms == 0) return 0;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r > 0) return p.revents;
  }
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return rt::Sprint("[", host, "]:", port);
  return rt::Sprint(host, ":", port);
}

std::string SockAddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  return JoinHostPort(host, serv);
}

std::string Flatten(std::string_view msg) {
  std::string out;
  bool blank = false;
  for (char c : msg) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace conn_internal

using namespace conn_internal;

namespace {

rt::Error ResultError(const PGresult* r, bool conn_bad) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (state != nullptr && *state != '\0') {
    auto field = [&](int f) {
      const char* v = PQresultErrorField(r, f);
      return std::string(v ? v : "");
    };
    ErrorInfo info;
    info.code = state;
    info.severity = field(PG_DIAG_SEVERITY_NONLOCALIZED);
    if (info.severity.empty()) info.severity = field(PG_DIAG_SEVERITY);
    info.message = field(PG_DIAG_MESSAGE_PRIMARY);
    info.detail = field(PG_DIAG_MESSAGE_DETAIL);
    info.hint = field(PG_DIAG_MESSAGE_HINT);
    return NewServerError(std::move(info));
  }
  // libpq reports a session the server ended between statements as its own
  // error, with the server's FATAL message inside.
  std::string msg = PQresultErrorMessage(r);
  ErrorInfo info;
  if (ParseServerMessage(msg, &info)) return NewServerError(std::move(info));
  return NewError(conn_bad ? ErrorKind::kNetwork : ErrorKind::kClient, Flatten(msg));
}

}  // namespace

Conn::Conn(pg_conn* c, std::string addr, rt::Duration rw) : c_(c), addr_(std::move(addr)), rw_(rw) {
  PQsetNoticeReceiver(c_, &Conn::OnNotice, this);
}

Conn::~Conn() { Finish(); }

void Conn::OnNotice(void* self, const pg_result* res) {
  // A server that ends an idle session (administrator command, shutdown)
  // sends a FATAL error that libpq passes on as a notice.
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (sev != nullptr && (std::strcmp(sev, "FATAL") == 0 || std::strcmp(sev, "PANIC") == 0)) {
    static_cast<Conn*>(self)->fatal_notice_ = true;
  }
}

void Conn::Finish() {
  if (c_ != nullptr) {
    PQfinish(c_);
    c_ = nullptr;
  }
  if (track_ && !track_->closed) {
    track_->closed = true;
    uint32_t open = open_conns.fetch_sub(1) - 1;
    log::Debugf("%s close; %d open", track_->head, open);
  }
}

bool Conn::bad() const { return c_ == nullptr || PQstatus(c_) == CONNECTION_BAD || fatal_notice_; }

bool Conn::in_transaction() const {
  return c_ != nullptr && PQtransactionStatus(c_) != PQTRANS_IDLE;
}

std::string Conn::ParameterStatus(std::string_view name) const {
  if (c_ == nullptr) return "";
  const char* v = PQparameterStatus(c_, std::string(name).c_str());
  return v ? v : "";
}

rt::Error Conn::Wait(short events, const char* op, short* revents) {
  int fd = c_ ? PQsocket(c_) : -1;
  if (fd < 0) return NewError(ErrorKind::kNetwork, "pq: connection is closed");
  int r = PollUntil(fd, events, Deadline{Clock::now() + rw_});
  if (r > 0) {
    *revents = static_cast<short>(r);
    return {};
  }
  if (r < 0) return NewError(ErrorKind::kNetwork, rt::Sprint("poll: ", ErrnoText(errno)));
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll);
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl);
  std::string text = rt::Sprintf("%s tcp %s->%s: i/o timeout", op,
                                 SockAddrText(reinterpret_cast<sockaddr*>(&local), ll),
                                 SockAddrText(reinterpret_cast<sockaddr*>(&peer), pl));
  if (track_ && !track_->closed) {
    track_->closed = true;
    uint32_t open = open_conns.fetch_sub(1) - 1;
    log::Printf("%s %s timeout, closing; %d open", track_->head, op, open);
  }
  Finish();
  return NewError(ErrorKind::kTimeout, std::move(text));
}

rt::Error Conn::Send(std::string_view sql, std::span<const Arg> args, bool extended) {
  if (bad()) return NewError(ErrorKind::kNetwork, "driver: bad connection");
  std::string q(sql);
  int sent;
  if (args.empty() && !extended) {
    sent = PQsendQuery(c_, q.c_str());
  } else {
    std::vector<const char*> vals;
    vals.reserve(args.size());
    for (const Arg& a : args) vals.push_back(a.null() ? nullptr : a.text().c_str());
    sent = PQsendQueryParams(c_, q.c_str(), static_cast<int>(args.size()), nullptr, vals.data(),
                             nullptr, nullptr, 0);
  }
  if (!sent) {
    return NewError(bad() ? ErrorKind::kNetwork : ErrorKind::kClient, Flatten(PQerrorMessage(c_)));
  }
  for (;;) {
    int f = PQflush(c_);
    if (f == 0) return {};
    if (f < 0) return NewError(ErrorKind::kNetwork, Flatten(PQerrorMessage(c_)));
    short revents = 0;
    if (rt::Error err = Wait(POLLOUT | POLLIN, "write", &revents)) return err;
    if ((revents & POLLIN) != 0 && !PQconsumeInput(c_)) {
      return NewError(ErrorKind::kNetwork, Flatten(PQerrorMessage(c_)));
    }
  }
}

rt::Error Conn::AwaitResult() {
  while (PQisBusy(c_)) {
    short revents = 0;
    if (rt::Error err = Wait(POLLIN, "read", &revents)) return err;
    if (!PQconsumeInput(c_)) return NewError(ErrorKind::kNetwork, Flatten(PQerrorMessage(c_)));
  }
  return {};
}

rt::Result<ResultSet> Conn::Run(std::string_view sql, std::span<const Arg> args, bool extended) {
  if (rt::Error err = Send(sql, args, extended)) return err;
  ResultSet out;
  rt::Error first;
  bool have_rows = false;
  for (;;) {
    if (rt::Error err = AwaitResult()) return err;
    PGresult* r = PQgetResult(c_);
    if (r == nullptr) break;
    std::shared_ptr<pg_result> res(r, PQclear);
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
        if (!have_rows) out.res = res;
        have_rows = true;
        out.command = PQcmdStatus(r);
        break;
      case PGRES_COMMAND_OK: {
        out.command = PQcmdStatus(r);
        const char* n = PQcmdTuples(r);
        out.rows_affected = (n && *n) ? std::strtoll(n, nullptr, 10) : 0;
        break;
      }
      case PGRES_EMPTY_QUERY:
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // Only CopyOut speaks COPY; the session cannot be brought back to
        // a known state, so it is given up.
        Finish();
        return NewError(ErrorKind::kClient, "pq: COPY is not supported");
      default:
        if (!first) first = ResultError(r, bad());
        break;
    }
  }
  if (first) return first;
  return out;
}

rt::Error Conn::ReadCopyData(std::string* data) {
  // The data goes straight into the string's spare room: PQgetlineAsync
  // copies into a buffer of ours where PQgetCopyData would allocate every
  // row. A row longer than the room comes in pieces, which the appends
  // join up again. It reads the same messages the same way, but says -1
  // for a lost sync too (where PQgetCopyData says -2): the connection is
  // bad then.
  constexpr size_t kMinRoom = 64 << 10;
  constexpr size_t kOpen = 256 << 10;
  // The server sends its rows a few kB at a time, and waking for each
  // piece costs the task (and the server's side of the socket) more than
  // reading it. So while the copy streams, the socket wakes the task only
  // once kBatch bytes wait (or its window is nearly shut), and a wait
  // lasts at most kBatchWait; after either, all that waits is read before
  // the next wait. The end of the data, less than a batch, comes after
  // such a wait. A wait of kBatchWait that brings nothing means that the
  // server is slow or has stopped: the rest of the copy is read as it
  // comes, under the usual deadline.
  constexpr int kBatch = 256 << 10;
  constexpr timespec kBatchWait{0, 8'000'000};
  struct lowWater {
    int fd;
    bool on;
    void Off() {
      if (!on) return;
      constexpr int kOne = 1;  // the default: wake for any data
      setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &kOne, sizeof kOne);
      on = false;
    }
    ~lowWater() { Off(); }
  } batching{PQsocket(c_), false};
  batching.on = setsockopt(batching.fd, SOL_SOCKET, SO_RCVLOWAT, &kBatch, sizeof kBatch) == 0;
  bool read = false;    // the socket was read since the last line
  bool waited = false;  // and that read came after a wait
  size_t used = data->size();
  for (;;) {
    // The room is opened kOpen at a time: resize fills what it opens, and
    // a few MB filled at once would only push the data out of the cache
    // before it comes.
    if (data->size() - used < kMinRoom) data->resize(used + kOpen);
    const size_t room = std::min<size_t>(data->size() - used, INT_MAX);
    const int n = PQgetlineAsync(c_, data->data() + used, static_cast<int>(room));
    if (n > 0) {
      used += static_cast<size_t>(n);
      read = waited = false;
      continue;
    }
    if (n < 0) {
      data->resize(used);
      if (PQstatus(c_) == CONNECTION_BAD) {
        return NewError(ErrorKind::kNetwork, Flatten(PQerrorMessage(c_)));
      }
      return {};  // the end; the statement's outcome follows as a result
    }
    if (batching.on && waited) batching.Off();
    if (batching.on) {
      if (read) {
        pollfd p{batching.fd, POLLIN, 0};
        if (ppoll(&p, 1, &kBatchWait, nullptr) < 0 && errno == EINTR) continue;
        waited = true;
      }
      read = true;
    } else {
      short revents = 0;
      if (rt::Error err = Wait(POLLIN, "read", &revents)) return err;
    }
    if (!PQconsumeInput(c_)) return NewError(ErrorKind::kNetwork, Flatten(PQerrorMessage(c_)));
  }
}

rt::Result<CopyResult> Conn::CopyOut(std::string_view sql, std::string room) {
  if (rt::Error err = Send(sql, {}, false)) return err;
  CopyResult out;
  out.data = std::move(room);
  out.data.clear();
  out.data.reserve(copy_room_);
  rt::Error first;
  bool copied = false;
  for (;;) {
    if (rt::Error err = AwaitResult()) return err;
    PGresult* r = PQgetResult(c_);
    if (r == nullptr) break;
    std::unique_ptr<PGresult, void (*)(PGresult*)> res(r, PQclear);
    switch (PQresultStatus(r)) {
      case PGRES_COPY_OUT:
        copied = true;
        out.columns = PQnfields(r);
        if (rt::Error err = ReadCopyData(&out.data)) return err;
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_BOTH:
        Finish();
        return NewError(ErrorKind::kClient, "pq: only COPY TO STDOUT is supported");
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        break;
      default:
        if (!first) first = ResultError(r, bad());
        break;
    }
  }
  if (first) return first;
  if (!copied) return NewError(ErrorKind::kClient, "pq: the statement sent no COPY data");
  copy_room_ = out.data.size() + out.data.size() / 8;
  return out;
}

bool Conn::CheckIdle() {
  if (bad()) return false;
  pollfd p{PQsocket(c_), POLLIN, 0};
  if (poll(&p, 1, 0) > 0) {
    if (!PQconsumeInput(c_)) return false;
    // Parsing what arrived hands a FATAL message to the notice receiver.
    PQisBusy(c_);
  }
  return !bad();
}

}  // namespace qx::pq

#include "dbcontrol/pq/conn.h"

#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "log/log.h"
#include "rt/fmt.h"

namespace qx::pq {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> omit_extra_float_digits{false};
// Serial of every connection that got through its dial (the first is 1),
// and the number of those still open; the log lines of connections show both.
std::atomic<uint32_t> conn_serial{0};
std::atomic<uint32_t> open_conns{0};

// The last value of `key`: libpq, too, lets a later keyword win.
std::string Lookup(const Params& p, std::string_view key) {
  std::string v;
  for (const auto& [k, val] : p) {
    if (k == key) v = val;
  }
  return v;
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

// Local date and time to the hundredth of a second, "20261218201500.25",
// with trailing zeros of the fraction (and a zero fraction) left out.
std::string Stamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  std::string s = buf;
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  int cs = static_cast<int>(ms / 10);
  if (cs != 0) {
    s += rt::Sprintf(".%02d", cs);
    if (s.back() == '0') s.pop_back();
  }
  return s;
}

// libpq's messages run over several lines; log lines and error texts want one.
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

// "-c name=value" for each parameter, escaped the way the server splits
// the start-up options (blanks and backslashes behind a backslash).
std::string EncodeOptions(std::string existing, const Params& runtime) {
  for (const auto& [k, v] : runtime) {
    if (!existing.empty()) existing += ' ';
    existing += "-c ";
    for (char c : k + "=" + v) {
      if (c == ' ' || c == '\\' || c == '\t') existing += '\\';
      existing += c;
    }
  }
  return existing;
}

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

struct Deadline {
  Clock::time_point at;
  int RemainingMs() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
  }
};

// Polls `fd` until it is ready for `events` or `d` passes. 0 on time-out,
// -1 with errno on failure, otherwise the revents.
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

bool Dialing(const PGconn* c) {
  ConnStatusType s = PQstatus(c);
  return s == CONNECTION_NEEDED || s == CONNECTION_STARTED;
}

}  // namespace

void OmitExtraFloatDigits() { omit_extra_float_digits.store(true); }
bool ExtraFloatDigitsOmitted() { return omit_extra_float_digits.load(); }

struct Conn::Track {
  std::string head;
  bool closed = false;
};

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

// One start-up against one address (or, for sockets and hosts that libpq
// resolves itself, one libpq attempt).
struct ConnectAttempt {
  const Config& cfg;
  std::string label;     // host:port as given, for log lines
  std::string hostaddr;  // the resolved address, "" to leave it to libpq
  std::string port;
  Deadline dial;

  // Dial failures come back with `*dialed` false, so that the caller may try
  // the host's next address.
  rt::Result<std::unique_ptr<Conn>> Run(bool* dialed) const {
    *dialed = false;
    // The poll deadlines below hold the dial time-out; connect_timeout gives
    // libpq the same limit for whatever it does without asking us to wait.
    auto dial_secs = std::chrono::ceil<std::chrono::seconds>(cfg.dial_timeout).count();
    Params p = {{"keepalives", "1"},
                {"gssencmode", "disable"},
                {"connect_timeout", std::to_string(dial_secs)}};
    auto keepalive =
        std::chrono::duration_cast<std::chrono::seconds>(cfg.dial_timeout * 3 / 4).count();
    if (keepalive > 0) {
      p.emplace_back("keepalives_idle", std::to_string(keepalive));
      p.emplace_back("keepalives_interval", std::to_string(keepalive));
    }
    Params runtime = cfg.runtime;
    if (!ExtraFloatDigitsOmitted()) runtime.emplace_back("extra_float_digits", "2");
    std::string options = EncodeOptions(Lookup(cfg.params, "options"), runtime);
    for (const auto& kv : cfg.params) {
      if (kv.first != "options") p.push_back(kv);
    }
    if (!options.empty()) p.emplace_back("options", options);
    if (!hostaddr.empty()) p.emplace_back("hostaddr", hostaddr);

    std::vector<const char*> keys, vals;
    for (const auto& [k, v] : p) {
      keys.push_back(k.c_str());
      vals.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    vals.push_back(nullptr);
    PGconn* raw = PQconnectStartParams(keys.data(), vals.data(), 0);
    if (raw == nullptr) return NewError(ErrorKind::kClient, "pq: out of memory");
    std::unique_ptr<Conn> conn(new Conn(raw, label, cfg.rw_timeout));
    // Set before the first poll, so that a refusal during start-up carries
    // the server's SQLSTATE in the message.
    PQsetErrorVerbosity(raw, PQERRORS_VERBOSE);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    std::string dialed_addr = hostaddr.empty() ? label : JoinHostPort(hostaddr, port);
    while (PQstatus(raw) != CONNECTION_BAD && st != PGRES_POLLING_OK &&
           st != PGRES_POLLING_FAILED) {
      short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
      if (Dialing(raw)) {
        int r = PollUntil(PQsocket(raw), events, dial);
        if (r == 0)
          return DialError(ErrorKind::kTimeout,
                           rt::Sprintf("dial tcp %s: i/o timeout", dialed_addr));
        if (r < 0) return DialError(ErrorKind::kNetwork, rt::Sprint("poll: ", ErrnoText(errno)));
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if ((r & (POLLERR | POLLHUP)) != 0 &&
            getsockopt(PQsocket(raw), SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr != 0) {
          // The dial itself failed; this attempt is over, so libpq need not
          // see the socket error that reading it has consumed.
          ErrorKind kind = soerr == ECONNREFUSED ? ErrorKind::kRefused : ErrorKind::kNetwork;
          return DialError(kind,
                           rt::Sprintf("dial tcp %s: connect: %s", dialed_addr, ErrnoText(soerr)));
        }
      } else {
        if (!conn->track_) Dialed(conn.get(), dialed);
        short revents = 0;
        if (rt::Error err = conn->Wait(events, events == POLLIN ? "read" : "write", &revents))
          return err;
      }
      st = PQconnectPoll(raw);
    }
    if (!conn->track_ && !Dialing(raw) && PQstatus(raw) != CONNECTION_BAD)
      Dialed(conn.get(), dialed);
    if (st == PGRES_POLLING_OK && PQstatus(raw) == CONNECTION_OK) {
      *dialed = true;
      if (PQsetnonblocking(raw, 1) != 0)
        return NewError(ErrorKind::kNetwork, Flatten(PQerrorMessage(raw)));
      return conn;
    }
    std::string msg = PQerrorMessage(raw);
    *dialed = conn->track_ != nullptr;
    ErrorInfo info;
    if (ParseServerMessage(msg, &info)) return NewServerError(std::move(info));
    return NewError(ErrorKind::kNetwork, Flatten(msg));
  }

  void Dialed(Conn* conn, bool* dialed) const {
    *dialed = true;
    uint32_t serial = conn_serial.fetch_add(1) + 1;
    uint32_t open = open_conns.fetch_add(1) + 1;
    conn->track_ = std::make_unique<Conn::Track>();
    conn->track_->head = rt::Sprintf("{conn:%d (%s) addr:%s tout:%s}", serial, Stamp(), label,
                                     rt::FormatDuration(cfg.rw_timeout));
    log::Debugf("%s dial; %d open", conn->track_->head, open);
  }

  rt::Error DialError(ErrorKind kind, std::string text) const {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", false, "tcp", label,
                rt::FormatDuration(cfg.dial_timeout), rt::FormatDuration(cfg.rw_timeout), text);
    return NewError(kind, std::move(text));
  }
};

rt::Result<std::unique_ptr<Conn>> Conn::Connect(const Config& cfg) {
  Config c = cfg;
  std::string ct = Lookup(c.params, "connect_timeout");
  if (!ct.empty()) {
    char* end = nullptr;
    long secs = std::strtol(ct.c_str(), &end, 10);
    if (end != ct.c_str() && *end == '\0' && secs > 0) c.dial_timeout = std::chrono::seconds(secs);
  }
  Deadline dial{Clock::now() + c.dial_timeout};
  std::string host = Lookup(c.params, "host");
  std::string port = Lookup(c.params, "port");
  if (port.empty()) {
    const char* env = std::getenv("PGPORT");
    port = env && *env ? env : "5432";
  }
  bool tcp = !host.empty() && host[0] != '/' && host[0] != '@' &&
             host.find(',') == std::string::npos && Lookup(c.params, "hostaddr").empty();
  if (!tcp) {
    bool dialed = false;
    return ConnectAttempt{c, host.empty() ? "default" : host, "", port, dial}.Run(&dialed);
  }
  ConnectAttempt attempt{c, JoinHostPort(host, port), "", port, dial};
  // Resolving here, rather than inside libpq, tells a name that does not
  // resolve apart from a server that cannot be reached.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (gai != 0) {
    std::string why = gai == EAI_NONAME ? "no such host" : gai_strerror(gai);
    return attempt.DialError(ErrorKind::kHostNotFound,
                             rt::Sprintf("dial tcp: lookup %s: %s", host, why));
  }
  std::vector<std::string> addrs;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    char buf[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      addrs.emplace_back(buf);
    }
  }
  freeaddrinfo(res);
  rt::Error first;
  for (const std::string& a : addrs) {
    attempt.hostaddr = a;
    bool dialed = false;
    auto r = attempt.Run(&dialed);
    if (r.ok() || dialed) return r;
    if (!first) first = r.error();
    if (dial.RemainingMs() == 0) break;
  }
  if (!first)
    first =
        NewError(ErrorKind::kHostNotFound, rt::Sprintf("dial tcp: lookup %s: no such host", host));
  return first;
}

rt::Result<ResultSet> Conn::Run(std::string_view sql, std::span<const Arg> args) {
  if (bad()) return NewError(ErrorKind::kNetwork, "driver: bad connection");
  std::string q(sql);
  int sent;
  if (args.empty()) {
    sent = PQsendQuery(c_, q.c_str());
  } else {
    std::vector<const char*> vals;
    vals.reserve(args.size());
    for (const Arg& a : args) vals.push_back(a.null() ? nullptr : a.text().c_str());
    sent = PQsendQueryParams(c_, q.c_str(), static_cast<int>(args.size()), nullptr, vals.data(),
                             nullptr, nullptr, 0);
  }
  if (!sent)
    return NewError(bad() ? ErrorKind::kNetwork : ErrorKind::kClient, Flatten(PQerrorMessage(c_)));
  for (;;) {
    int f = PQflush(c_);
    if (f == 0) break;
    if (f < 0) return NewError(ErrorKind::kNetwork, Flatten(PQerrorMessage(c_)));
    short revents = 0;
    if (rt::Error err = Wait(POLLOUT | POLLIN, "write", &revents)) return err;
    if ((revents & POLLIN) != 0 && !PQconsumeInput(c_)) {
      return NewError(ErrorKind::kNetwork, Flatten(PQerrorMessage(c_)));
    }
  }
  ResultSet out;
  rt::Error first;
  bool have_rows = false;
  for (;;) {
    while (PQisBusy(c_)) {
      short revents = 0;
      if (rt::Error err = Wait(POLLIN, "read", &revents)) return err;
      if (!PQconsumeInput(c_)) return NewError(ErrorKind::kNetwork, Flatten(PQerrorMessage(c_)));
    }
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
        // Nothing here speaks COPY; the session cannot be brought back to a
        // known state, so it is given up.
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

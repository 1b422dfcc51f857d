// Making a connection: name resolution, the dial of each address under
// the dial deadline, and the start-up exchange under the read/write one.
#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "dbcontrol/pq/conn.h"
#include "dbcontrol/pq/conn_internal.h"
#include "log/log.h"
#include "rt/fmt.h"

namespace qx::pq {

using namespace conn_internal;

namespace {

std::atomic<bool> omit_extra_float_digits{false};

// The last value of `key`: libpq, too, lets a later keyword win.
std::string Lookup(const Params& p, std::string_view key) {
  std::string v;
  for (const auto& [k, val] : p) {
    if (k == key) v = val;
  }
  return v;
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

bool Dialing(const PGconn* c) {
  ConnStatusType s = PQstatus(c);
  return s == CONNECTION_NEEDED || s == CONNECTION_STARTED;
}

}  // namespace

void OmitExtraFloatDigits() { omit_extra_float_digits.store(true); }
bool ExtraFloatDigitsOmitted() { return omit_extra_float_digits.load(); }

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
        if (r == 0) {
          return DialError(ErrorKind::kTimeout,
                           rt::Sprintf("dial tcp %s: i/o timeout", dialed_addr));
        }
        if (r < 0) return DialError(ErrorKind::kNetwork, rt::Sprint("poll: ", ErrnoText(errno)));
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Only a dial of one address of ours is over with its socket error;
        // with hosts that libpq resolves, it goes on to the next address.
        if (!hostaddr.empty() && (r & (POLLERR | POLLHUP)) != 0 &&
            getsockopt(PQsocket(raw), SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr != 0) {
          // Reading the error consumed it, so libpq must not see this
          // socket again: the attempt ends here.
          ErrorKind kind = soerr == ECONNREFUSED ? ErrorKind::kRefused : ErrorKind::kNetwork;
          return DialError(kind,
                           rt::Sprintf("dial tcp %s: connect: %s", dialed_addr, ErrnoText(soerr)));
        }
      } else {
        if (!conn->track_) Dialed(conn.get(), dialed);
        short revents = 0;
        if (rt::Error err = conn->Wait(events, events == POLLIN ? "read" : "write", &revents)) {
          return err;
        }
      }
      st = PQconnectPoll(raw);
    }
    if (!conn->track_ && !Dialing(raw) && PQstatus(raw) != CONNECTION_BAD) {
      Dialed(conn.get(), dialed);
    }
    if (st == PGRES_POLLING_OK && PQstatus(raw) == CONNECTION_OK) {
      *dialed = true;
      if (PQsetnonblocking(raw, 1) != 0) {
        return NewError(ErrorKind::kNetwork, Flatten(PQerrorMessage(raw)));
      }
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
  if (!first) {
    // The resolver answered with no address at all.
    return NewError(ErrorKind::kHostNotFound,
                    rt::Sprintf("dial tcp: lookup %s: no such host", host));
  }
  return first;
}

}  // namespace qx::pq

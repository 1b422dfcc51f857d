/*
 * Builds PostgreSQL clusters and PgBouncer instances by writing their configuration into a
 * temporary directory and running the stock command-line programs. Start and StartStandby differ
 * in how they fill the data directory, with initdb or pg_basebackup, and then share Launch, which
 * picks a port and starts the server. PgBouncer::Start takes the port and password of a running
 * cluster, so the cluster has to come first and outlive it. Administrative SQL goes through Psql
 * over the Unix socket, which depends on pg_hba.conf trusting local logins.
 */
#include "testbed/pg.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace qx::testbed {

namespace {

std::string RunAs() { return ::geteuid() == 0 ? "postgres" : ""; }

// Files written by root must be handed to postgres or the server could not use them. Without root
// they already belong to the right user; under root, a missing postgres account counts as failure.
bool Chown(const std::string& path) {
  if (::geteuid() != 0) return true;
  struct passwd* pw = ::getpwnam("postgres");
  return pw != nullptr && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  // Closing before the check flushes the buffer, so a full disk shows up in good() as well as a
  // failed open.
  f.close();
  return f.good() && Chown(path);
}

// A file that cannot be opened reads as an empty string, which Launch uses to detect that no saved
// configuration exists yet.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The database keyword "all" does not match replication connections, so a primary meant for
// StartStandby needs its own replication line in PgOptions::hba.
std::string DefaultHba() {
  return "local all all trust\n"
         "host all all 127.0.0.1/32 md5\n"
         "host all all ::1/128 md5\n";
}

}  // namespace

// A variable that is set but empty counts as unset.
std::string PgBinDir() {
  const char* d = std::getenv("QX_PG_BINDIR");
  return d && *d ? d : "/usr/lib/postgresql/15/bin";
}

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Another process can take the port between FreePort and the server's bind, so a failed start is
// retried with a new port, up to five times.
bool PgCluster::Launch(PgCluster* c, const PgOptions& opts, std::string* error) {
  const std::string base = c->dir_->path();
  const std::string bin = PgBinDir();
  std::string out;
  int rc = -1;
  for (int attempt = 0; attempt < 5; ++attempt) {
    c->port_ = FreePort();
    std::string conf = "\n# test bed\n";
    conf += "listen_addresses = '127.0.0.1'\n";
    conf += "port = " + std::to_string(c->port_) + "\n";
    // The socket lives in the cluster's own directory, so clusters do not collide and Psql can
    // find it through socket_dir().
    conf += "unix_socket_directories = '" + base + "'\n";
    if (opts.stat_statements) {
      conf += "shared_preload_libraries = 'pg_stat_statements'\n";
      conf += "pg_stat_statements.track = all\n";
    }
    conf += "password_encryption = md5\n";
    // Giving up crash durability speeds up the tests; the data is disposable.
    conf += "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n";
    conf += "max_connections = 60\nshared_buffers = 16MB\n";
    conf += "logging_collector = off\n";
    if (opts.ssl) conf += "ssl = on\n";
    // PostgreSQL uses the last occurrence of a setting, so these lines must stay last to override
    // the ones above.
    for (const auto& [k, v] : opts.settings) conf += k + " = " + v + "\n";
    // The configuration found on the first attempt is kept aside, and each attempt appends to that
    // copy. Otherwise a second attempt would stack its block, with another port line, on top of
    // the first.
    std::string base_conf = ReadFile(base + "/data/postgresql.conf.orig");
    if (base_conf.empty()) {
      base_conf = ReadFile(base + "/data/postgresql.conf");
      WriteFile(base + "/data/postgresql.conf.orig", base_conf);
    }
    WriteFile(base + "/data/postgresql.conf", base_conf + conf);
    out.clear();
    // With -w, pg_ctl returns once the server accepts connections or 60 seconds have passed, so
    // success means it is ready for Psql.
    rc = RunProgram({bin + "/pg_ctl", "-D", base + "/data", "-l", base + "/server.log", "-w", "-t",
                     "60", "start"},
                    &out, RunAs());
    if (rc == 0) break;
  }
  if (rc != 0) {
    *error = "pg_ctl start failed: " + out + ReadFile(base + "/server.log");
    return false;
  }
  // Set only after a successful start, so destroying a cluster that never came up does not call
  // pg_ctl stop.
  c->running_ = true;
  return true;
}

std::unique_ptr<PgCluster> PgCluster::StartStandby(const PgCluster& primary, std::string* error) {
  std::unique_ptr<PgCluster> c(new PgCluster);
  c->dir_ = std::make_unique<TempDir>(RunAs());
  // Roles and their passwords are copied with the data, so the primary's password is valid here
  // too.
  c->password_ = primary.password();
  std::string out;
  // -R writes the standby signal file and the primary's connection settings, so the server Launch
  // starts comes up as a standby. -c fast asks for an immediate checkpoint instead of a spread-out
  // one.
  int rc = RunProgram(
      {PgBinDir() + "/pg_basebackup", "-D", c->data_dir(), "-R", "-X", "stream", "-c", "fast", "-h",
       primary.socket_dir(), "-p", std::to_string(primary.port()), "-U", "postgres"},
      &out, RunAs());
  if (rc != 0) {
    *error = "pg_basebackup failed: " + out;
    return nullptr;
  }
  // The copy keeps the primary's settings; port and socket are its own.
  if (!Launch(c.get(), PgOptions{}, error)) return nullptr;
  return c;
}

// The order matters: initdb needs the password file and an empty data directory, so the
// certificate and pg_hba.conf follow it, and the extension needs a running server. On an early
// return the unique_ptr cleans up, stopping the server if it was already launched.
std::unique_ptr<PgCluster> PgCluster::Start(const PgOptions& opts, std::string* error) {
  std::unique_ptr<PgCluster> c(new PgCluster);
  c->dir_ = std::make_unique<TempDir>(RunAs());
  c->password_ = opts.password;
  const std::string base = c->dir_->path();
  const std::string bin = PgBinDir();
  std::string out;
  if (!WriteFile(base + "/pw", opts.password + "\n")) {
    *error = "cannot write password file";
    return nullptr;
  }
  int rc = RunProgram(
      {bin + "/initdb", "-D", base + "/data", "-U", "postgres", "--auth-local=trust",
       "--auth-host=md5", "--pwfile=" + base + "/pw", "-E", "UTF8", "--no-locale", "--no-sync"},
      &out, RunAs());
  if (rc != 0) {
    *error = "initdb failed: " + out;
    return nullptr;
  }
  if (opts.ssl) {
    const std::string data = base + "/data";
    rc = RunProgram(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=localhost", "-keyout", data + "/server.key", "-out", data + "/server.crt"},
        &out, RunAs());
    // PostgreSQL refuses to start with a private key that other users can read.
    if (rc == 0) rc = RunProgram({"chmod", "600", data + "/server.key"}, &out, RunAs());
    if (rc != 0) {
      *error = "cannot make the server certificate: " + out;
      return nullptr;
    }
  }
  std::string hba;
  for (const auto& l : opts.hba) hba += l + "\n";
  if (!WriteFile(base + "/data/pg_hba.conf", opts.hba.empty() ? DefaultHba() : hba)) {
    *error = "cannot write pg_hba.conf";
    return nullptr;
  }
  if (!Launch(c.get(), opts, error)) return nullptr;
  out.clear();
  // Psql defaults to the "postgres" database, so the extension is created there and not in
  // databases made from template1.
  if (opts.stat_statements &&
      c->Psql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements", &out) != 0) {
    *error = "cannot create pg_stat_statements: " + out;
    return nullptr;
  }
  return c;
}

PgCluster& PgCluster::Shared() {
  // The static initializer runs once even with concurrent callers. The released pointer is never
  // deleted, so references stay valid until exit, and the atexit handler stops the server in place
  // of the destructor.
  static PgCluster* shared = [] {
    std::string error;
    auto c = Start(PgOptions{}, &error);
    if (!c) {
      std::fprintf(stderr, "test bed: cannot start PostgreSQL: %s\n", error.c_str());
      std::abort();
    }
    PgCluster* p = c.release();
    std::atexit([] { PgCluster::Shared().Stop(); });
    return p;
  }();
  return *shared;
}

// The body runs before dir_ is destroyed, so pg_ctl still finds the data directory.
PgCluster::~PgCluster() { Stop(); }

void PgCluster::Stop() {
  if (!running_) return;
  // Cleared first, so a later call, such as the destructor's after an explicit Stop, does nothing.
  // Immediate mode skips the shutdown checkpoint.
  running_ = false;
  RunProgram({PgBinDir() + "/pg_ctl", "-D", data_dir(), "-m", "immediate", "-w", "stop"}, nullptr,
             RunAs());
}

// Values are inserted without quoting, so the password and dbname must not contain spaces, quotes
// or backslashes.
std::string PgCluster::ConnString(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres password=" + password_ +
         " dbname=" + dbname + " sslmode=disable";
}

// -X ignores any psqlrc, which could change the output. For example, "SELECT 1" appends "1" and a
// newline to *out.
int PgCluster::Psql(const std::string& sql, std::string* out, const std::string& dbname) const {
  return RunProgram(
      {PgBinDir() + "/psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", socket_dir(),
       "-p", std::to_string(port_), "-U", "postgres", "-d", dbname, "-c", sql},
      out, RunAs());
}

bool PgCluster::SetHba(const std::vector<std::string>& lines) const {
  std::string hba;
  for (const auto& l : lines) hba += l + "\n";
  if (!WriteFile(data_dir() + "/pg_hba.conf", hba)) return false;
  // This login is still judged by the old rules, so it works even if the new lines drop local
  // trust, though later Psql calls would then fail. The reload is only signalled: new rules may
  // apply slightly after the return.
  return Psql("SELECT pg_reload_conf()") == 0;
}

std::unique_ptr<PgBouncer> PgBouncer::Start(const PgCluster& pg, std::string* error,
                                            const std::vector<std::string>& extra_settings) {
  std::unique_ptr<PgBouncer> b(new PgBouncer);
  b->dir_ = std::make_unique<TempDir>(RunAs());
  b->password_ = pg.password();
  const std::string base = b->dir_->path();
  for (int attempt = 0; attempt < 5; ++attempt) {
    b->port_ = FreePort();
    // The "*" entry forwards any database name to the cluster under the same name.
    std::string ini =
        "[databases]\n* = host=127.0.0.1 port=" + std::to_string(pg.port()) + "\n\n[pgbouncer]\n";
    ini += "listen_addr = 127.0.0.1\nlisten_port = " + std::to_string(b->port_) + "\n";
    ini += "unix_socket_dir = " + base + "\n";
    ini += "auth_type = md5\nauth_file = " + base + "/userlist.txt\n";
    ini += "admin_users = postgres\nstats_users = postgres\npool_mode = session\n";
    // PgBouncer rejects clients that send a startup parameter it does not know, and some drivers
    // send this one.
    ini += "ignore_startup_parameters = extra_float_digits\n";
    ini += "logfile = " + base + "/pgbouncer.log\npidfile = " + base + "/pgbouncer.pid\n";
    for (const auto& s : extra_settings) ini += s + "\n";
    if (!WriteFile(base + "/pgbouncer.ini", ini) ||
        !WriteFile(base + "/userlist.txt", "\"postgres\" \"" + pg.password() + "\"\n")) {
      *error = "cannot write pgbouncer files";
      return nullptr;
    }
    b->proc_ =
        Process::Start({"pgbouncer", base + "/pgbouncer.ini"}, base + "/stdout.log", RunAs());
    int port = b->port_;
    Process* proc = &b->proc_;
    // Waiting also ends when the process exits, so a lost port race is noticed at once instead of
    // after 15 seconds. The second running() check rejects a port that is open only because
    // another program holds it.
    if (WaitUntil([&] { return PortOpen(port) || !proc->running(); }, std::chrono::seconds(15)) &&
        proc->running()) {
      return b;
    }
    b->proc_.Stop();
  }
  *error = "pgbouncer did not start: " + ReadFile(base + "/pgbouncer.log") +
           ReadFile(base + "/stdout.log");
  return nullptr;
}

std::string PgBouncer::ConnString(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres password=" + password_ +
         " dbname=" + dbname + " sslmode=disable";
}

}  // namespace qx::testbed

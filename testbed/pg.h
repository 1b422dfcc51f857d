// Throwaway PostgreSQL 15 clusters and PgBouncer instances on loopback for
// tests that need a real server.
//
// A cluster is initdb'd into a fresh temporary directory, owned by and run
// as the `postgres` user when the tests run as root (PostgreSQL refuses to
// run as root), on a free port, with pg_stat_statements preloaded and
// created (unless asked not to). TCP logins use md5 passwords; the socket
// directory trusts local logins. Settings and pg_hba.conf lines can be
// chosen per cluster. The cluster is stopped when the object goes away.
#ifndef QX_TESTBED_PG_H_
#define QX_TESTBED_PG_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testbed/child.h"

namespace qx::testbed {

struct PgOptions {
  // postgresql.conf settings added after (and so overriding) the defaults,
  // for example {"logging_collector", "on"}, {"log_line_prefix", "'%m '"}.
  std::vector<std::pair<std::string, std::string>> settings;
  // pg_hba.conf lines; empty keeps the default (local trust, host md5).
  std::vector<std::string> hba;
  std::string password = "qxtest";  // the superuser's password
  // Serve TLS with a self-signed certificate for "localhost" made at start
  // (data_dir()/server.crt, also the CA file clients may trust).
  bool ssl = false;
  // Preload, configure and create pg_stat_statements; off leaves no trace
  // of it (not even its settings).
  bool stat_statements = true;
};

class PgCluster {
 public:
  // Starts a cluster; nullptr with *error set when that fails.
  static std::unique_ptr<PgCluster> Start(const PgOptions& opts, std::string* error);
  // A streaming standby of `primary`, copied with pg_basebackup (-R -X
  // stream -c fast) over the primary's socket, whose pg_hba.conf must let
  // local replication connections in ("local replication all trust"). It
  // runs the primary's settings on a port and socket of its own.
  static std::unique_ptr<PgCluster> StartStandby(const PgCluster& primary, std::string* error);
  // One cluster with default options for the whole test process, started on
  // first use. Aborts the process when it cannot start.
  static PgCluster& Shared();

  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  const std::string& socket_dir() const { return dir_->path(); }
  std::string data_dir() const { return dir_->path() + "/data"; }
  std::string log_path() const { return dir_->path() + "/server.log"; }
  std::string superuser() const { return "postgres"; }
  const std::string& password() const { return password_; }
  // libpq key/value connection string for the superuser over TCP.
  std::string ConnString(const std::string& dbname = "postgres") const;

  // Runs SQL through psql over the socket as the superuser; returns psql's
  // exit code and appends its unaligned, tuples-only output to *out.
  int Psql(const std::string& sql, std::string* out = nullptr,
           const std::string& dbname = "postgres") const;

  // Writes a pg_hba.conf and reloads the configuration.
  bool SetHba(const std::vector<std::string>& lines) const;
  void Stop();

 private:
  PgCluster() = default;
  // Writes the settings (the ones made by initdb, then the test bed's and
  // `opts`) and starts the server on a free port.
  static bool Launch(PgCluster* c, const PgOptions& opts, std::string* error);
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::string password_;
  bool running_ = false;
};

// A PgBouncer in front of a cluster, on its own free port, with the
// cluster's superuser as admin and stats user (admin console database
// "pgbouncer").
class PgBouncer {
 public:
  static std::unique_ptr<PgBouncer> Start(const PgCluster& pg, std::string* error,
                                          const std::vector<std::string>& extra_settings = {});
  std::string host() const { return "127.0.0.1"; }
  int port() const { return port_; }
  std::string ConnString(const std::string& dbname = "pgbouncer") const;

 private:
  PgBouncer() = default;
  std::unique_ptr<TempDir> dir_;
  Process proc_;
  int port_ = 0;
  std::string password_;
};

// Directory of the PostgreSQL server programs (QX_PG_BINDIR or Debian's).
std::string PgBinDir();
// True when a TCP connection to 127.0.0.1:port succeeds.
bool PortOpen(int port);

}  // namespace qx::testbed

#endif  // QX_TESTBED_PG_H_

// One physical connection to a PostgreSQL server or PgBouncer, over libpq.
//
// A connection is made only from key/value parameters (libpq keywords such
// as host, port, user, password, dbname, sslmode, sslcert, sslkey,
// sslrootcert, fallback_application_name); values are never parsed as a
// connection string or URL, so no value can smuggle in further settings.
// Server run-time parameters (statement_timeout, extra_float_digits) travel
// in the start-up packet's "options".
//
// Nothing here waits without a deadline. The TCP dial (name resolution
// aside) has the dial time-out for all addresses of the host together;
// every later wait for the socket to become readable or writable has the
// read/write time-out. When a read or write wait runs out, the connection
// writes an INFO line and is closed; the caller gets a kTimeout error.
//
// A statement without arguments goes through the simple protocol (the
// PgBouncer admin console understands nothing else); one with arguments
// through the extended protocol with text parameters. A statement whose text
// comes from outside may be sent through the extended protocol without
// arguments: the server then runs exactly one statement or refuses it.
// Results come back in text form, buffered whole. A `COPY ... TO STDOUT`
// statement goes through CopyOut, which keeps the data lines as the server
// sent them (far cheaper to take in than a result set of many rows); the
// other paths refuse COPY.
//
// A Conn is used by one task at a time. Destroying it closes it.
#ifndef QX_DBCONTROL_PQ_CONN_H_
#define QX_DBCONTROL_PQ_CONN_H_

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbcontrol/pq/error.h"
#include "dbcontrol/pq/value.h"
#include "rt/duration.h"
#include "rt/error.h"

struct pg_conn;
struct pg_result;

namespace qx::pq {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Config {
  // libpq connection keywords and their values.
  Params params;
  // Run-time parameters the server applies to the session at start-up.
  Params runtime;
  // Dial time-out, for all addresses of the host; a "connect_timeout" in
  // `params` (whole seconds) replaces it.
  rt::Duration dial_timeout = std::chrono::seconds(60);
  // Limit of every wait for the socket once the TCP connection stands.
  rt::Duration rw_timeout = std::chrono::seconds(80);
};

// The process-wide start-up switch: once set, no later connection sends
// extra_float_digits (PgBouncer refuses start-up parameters it does not
// know). Before that every connection asks for extra_float_digits 2.
void OmitExtraFloatDigits();
bool ExtraFloatDigitsOmitted();

// A buffered statement result: the rows of the first statement that
// returned rows (none for a command) and the affected-row count of the
// last command.
struct ResultSet {
  std::shared_ptr<pg_result> res;
  int64_t rows_affected = 0;
  std::string command;  // the command tag of the last statement ("SELECT 1", "ROLLBACK")
};

// The data of a `COPY ... TO STDOUT` in text format: its lines, each ended
// by '\n', one after the other, and the column count the server announced.
struct CopyResult {
  std::string data;
  int columns = 0;
};

class Conn {
 public:
  // Connects and completes the start-up; a failure says why through its kind.
  static rt::Result<std::unique_ptr<Conn>> Connect(const Config& cfg);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs `sql` (with `args` as $1, $2, ... when there are any). With
  // `extended` the extended protocol is used even without arguments.
  rt::Result<ResultSet> Run(std::string_view sql, std::span<const Arg> args = {},
                            bool extended = false);
  // Runs `sql`, one `COPY ... TO STDOUT` statement in text format, through
  // the simple protocol. An error the server raises while sending the
  // data (a row that fails) is the result; a statement that sends no COPY
  // data is refused after it ran.
  // `room`, when given, is a buffer the data goes into in place of a new
  // one (a buffer of an earlier copy, whose content is dropped).
  rt::Result<CopyResult> CopyOut(std::string_view sql, std::string room = {});

  // True once the connection can no longer be used (closed by the server,
  // broken, timed out).
  bool bad() const;
  // True while a transaction is open on the session.
  bool in_transaction() const;
  // Reads anything the server sent while the connection sat idle, without
  // waiting. False when the server ended the session meanwhile.
  bool CheckIdle();
  // A parameter the server reported at start-up ("server_version", ...).
  std::string ParameterStatus(std::string_view name) const;

  // How many of its pool's session statements this connection has run.
  size_t session_applied = 0;

 private:
  struct Track;
  Conn(pg_conn* c, std::string addr, rt::Duration rw);
  // Waits until the socket is ready for `events` or the read/write deadline
  // passes; `op` names the wait ("read" or "write") in the time-out line.
  rt::Error Wait(short events, const char* op, short* revents);
  void Finish();
  // Sends `sql` and flushes it.
  rt::Error Send(std::string_view sql, std::span<const Arg> args, bool extended);
  // Waits until the next result can be taken without blocking.
  rt::Error AwaitResult();
  // Appends the data lines of a COPY in progress until its end.
  rt::Error ReadCopyData(std::string* data);
  static void OnNotice(void* self, const pg_result* res);

  pg_conn* c_;
  std::string addr_;  // the dialled address, for log lines
  rt::Duration rw_;
  bool fatal_notice_ = false;  // the server sent FATAL while idle
  size_t copy_room_ = 0;       // room for the next COPY's data: the last one's and an eighth
  std::unique_ptr<Track> track_;
  friend struct ConnectAttempt;
};

}  // namespace qx::pq

#endif  // QX_DBCONTROL_PQ_CONN_H_

// The pooled database handle of the access layer.
//
// A DB is a handle (copies share one pool) over the physical connections
// to one server, made from one Config. Opening connects nothing; the first
// operation (usually Ping) does. Each operation takes an idle connection,
// or makes a new one, and puts it back when done; at most `max idle`
// connections (2 unless set) are kept, the rest are closed. A connection
// that broke, timed out or was ended by the server is dropped, never put
// back, and one found dead while idle is replaced before use, so the next
// operation after a lost session reconnects.
//
// Session statements (AddSessionStatement) run on every physical
// connection before its first use: a session set-up such as a read-only
// transaction mode then also holds on connections made after a reconnect.
//
// A Tx holds its connection until Commit or Rollback; one destroyed while
// still open rolls back. All DB operations are safe from several tasks at
// once; a Tx belongs to one task.
#ifndef QX_DBCONTROL_PQ_DB_H_
#define QX_DBCONTROL_PQ_DB_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "dbcontrol/pq/conn.h"
#include "dbcontrol/pq/rows.h"
#include "dbcontrol/pq/value.h"
#include "rt/error.h"

namespace qx::pq {

struct Pool;

class Tx;

class DB : public Statements<DB> {
 public:
  DB() = default;  // no handle

  // Checks the configuration (unknown keywords are refused) and makes the
  // pool; connects nothing.
  static rt::Result<DB> Open(Config cfg);

  explicit operator bool() const { return p_ != nullptr; }

  // Makes sure a live connection exists, connecting when none is idle.
  rt::Error Ping();
  rt::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args);
  rt::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args);
  Row QueryRowArgs(std::string_view sql, std::span<const Arg> args);
  // Runs one `COPY (query) TO STDOUT` statement and gives its data as rows
  // (Conn::CopyOut, into `room`).
  rt::Result<Rows> QueryCopy(std::string_view sql, std::string room = {});
  rt::Result<Tx> Begin();
  // Begin with `statement` (a BEGIN with its transaction modes) in place of
  // the plain BEGIN.
  rt::Result<Tx> BeginWith(std::string_view statement);

  // Runs `sql` now and, when it succeeds, on every physical connection of
  // this handle before its first use. A failing statement is not kept.
  rt::Error AddSessionStatement(std::string_view sql);
  // A parameter the server reported at start-up ("server_version").
  rt::Result<std::string> ParameterStatus(std::string_view name);

  // Idle connections kept for reuse; 0 or less keeps none.
  void SetMaxIdleConns(int n);
  struct Stats {
    int open = 0;  // connections made and not yet closed
    int idle = 0;
    int max_idle = 0;
  };
  Stats stats() const;

  // Closes the idle connections; connections in use close when given
  // back. Later operations fail with ErrDatabaseClosed().
  rt::Error Close();

 private:
  std::shared_ptr<Pool> p_;
};

class Tx : public Statements<Tx> {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx();

  rt::Result<ExecResult> ExecArgs(std::string_view sql, std::span<const Arg> args);
  rt::Result<Rows> QueryArgs(std::string_view sql, std::span<const Arg> args);
  Row QueryRowArgs(std::string_view sql, std::span<const Arg> args);
  // One statement through the extended protocol without arguments: a text
  // holding several statements is refused by the server, never run.
  Row QueryRowSingle(std::string_view sql);
  // Ends the transaction; a second end gives ErrTxDone(). Committing a
  // transaction that a failed statement aborted rolls it back and fails.
  rt::Error Commit();
  rt::Error Rollback();
  // Rollback with `statement` (a ROLLBACK behind a comment, say).
  rt::Error RollbackWith(std::string_view statement);

 private:
  friend class DB;
  Tx(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c);
  rt::Error End(std::string_view statement);

  std::shared_ptr<Pool> p_;
  std::unique_ptr<Conn> c_;
};

}  // namespace qx::pq

#endif  // QX_DBCONTROL_PQ_DB_H_

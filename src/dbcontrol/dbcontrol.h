// The concurrency-limited database handle.
//
// A DB wraps the access layer's pooled handle (pq::DB) so that at most a
// fixed number of operations run on it at once. The limit is counted in
// tokens, held in a bounded channel: an operation takes one before it
// reaches the access layer (waiting, without time-out, while none is free)
// and gives it back when it is done. Operations that hand back something
// to be read later keep their token in the wrapper they return: Rows give
// it back when Next first reports the end or at Close, a Row at its first
// Scan, a Tx at its first Commit or Rollback. A wrapper destroyed without
// that (an early return, an exception) gives the token back then, and a Tx
// destroyed that way rolls back first. Each wrapper gives its token back
// exactly once.
//
// The limit is process-wide (SetConcurrency) and read when a handle is
// opened; a handle keeps the limit of its opening. 0 means unlimited.
//
// A task must not start a second operation on a handle while it holds one
// of that handle's wrappers: with a limit of 1 the second would wait for
// the first's token for ever. DB is a handle: copies share the pool and the
// tokens, and any task may use it. A wrapper belongs to the one task that
// received it.
#ifndef QX_DBCONTROL_DBCONTROL_H_
#define QX_DBCONTROL_DBCONTROL_H_

#include <span>
#include <string>
#include <string_view>

#include "dbcontrol/pq/db.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace qx::dbcontrol {

// Sets the process-wide limit to n when n > 0, else to 0 (unlimited).
void SetConcurrency(int n);
int Concurrency();

// One taken token of a limited handle. It goes back exactly once: at
// Release, or when its holder goes away (also by an exception). Moving
// hands it over. An empty Token (unlimited handle, or moved from) gives
// nothing back. Release never blocks.
class Token {
 public:
  Token() = default;
  explicit Token(rt::Chan<bool> sem) : sem_(std::move(sem)) {}
  Token(Token&& o) noexcept : sem_(std::exchange(o.sem_, rt::Chan<bool>())) {}
  Token& operator=(Token&& o) noexcept {
    if (this != &o) {
      Release();
      sem_ = std::exchange(o.sem_, rt::Chan<bool>());
    }
    return *this;
  }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;
  ~Token() { Release(); }
  void Release();

 private:
  rt::Chan<bool> sem_;
};

class Rows {
 public:
  Rows(pq::Rows rows, Token token) : rows_(std::move(rows)), token_(std::move(token)) {}

  // False at the end, which gives the token back; false without touching
  // the result once closed.
  bool Next();
  template <typename... T>
  rt::Error Scan(T&... targets) {
    return rows_.Scan(targets...);
  }
  // Scan with the targets chosen at run time.
  rt::Error ScanInto(std::span<const pq::Dest> targets) { return rows_.ScanInto(targets); }
  std::string_view CopyLine() const { return rows_.CopyLine(); }
  std::string_view CopyData() const { return rows_.CopyData(); }
  // Closes the rows as Close does, and gives their COPY data.
  std::string TakeCopyData();
  std::vector<std::string> Columns() const { return rows_.Columns(); }
  int ColumnCount() const { return rows_.ColumnCount(); }
  rt::Error Err() const { return rows_.Err(); }
  // Closes the result and gives the token back if that has not happened.
  rt::Error Close();

 private:
  void GiveBack();
  pq::Rows rows_;
  bool closed_ = false;
  Token token_;
};

class Row {
 public:
  Row(pq::Row row, Token token) : row_(std::move(row)), token_(std::move(token)) {}

  // The layer's Scan; the first one gives the token back.
  template <typename... T>
  rt::Error Scan(T&... targets) {
    rt::Error err = row_.Scan(targets...);
    token_.Release();
    return err;
  }
  rt::Error ScanInto(std::span<const pq::Dest> targets) {
    rt::Error err = row_.ScanInto(targets);
    token_.Release();
    return err;
  }

 private:
  pq::Row row_;
  Token token_;
};

class Tx : public pq::Statements<Tx> {
 public:
  Tx(pq::Tx tx, Token token) : tx_(std::move(tx)), token_(std::move(token)) {}
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&& o) noexcept;
  ~Tx();

  // Statements inside the transaction use its token and take none.
  rt::Result<pq::ExecResult> ExecArgs(std::string_view sql, std::span<const pq::Arg> args) {
    return tx_.ExecArgs(sql, args);
  }
  rt::Result<pq::Rows> QueryArgs(std::string_view sql, std::span<const pq::Arg> args) {
    return tx_.QueryArgs(sql, args);
  }
  pq::Row QueryRowArgs(std::string_view sql, std::span<const pq::Arg> args) {
    return tx_.QueryRowArgs(sql, args);
  }
  // One statement through the extended protocol without arguments (the
  // server refuses a text of several statements).
  pq::Row QueryRowSingle(std::string_view sql) { return tx_.QueryRowSingle(sql); }

  // The layer's Commit or Rollback; the first end gives the token back,
  // also when the call fails. A later end still asks the layer, which
  // reports pq::ErrTxDone().
  rt::Error Commit();
  rt::Error Rollback();
  // Rollback with `statement` in place of the plain ROLLBACK.
  rt::Error RollbackWith(std::string_view statement);

 private:
  void GiveBack();
  pq::Tx tx_;
  bool closed_ = false;
  Token token_;
};

class DB : public pq::Statements<DB> {
 public:
  DB() = default;  // no handle

  // Makes the access layer's handle; its error comes back unchanged. With a
  // process-wide limit n > 0 the handle gets n tokens, and the layer keeps
  // at most n idle connections.
  static rt::Result<DB> Open(pq::Config cfg);

  explicit operator bool() const { return static_cast<bool>(db_); }
  // The access layer's handle, for what needs no token (Close, stats, the
  // idle-connection limit).
  pq::DB& layer() { return db_; }
  rt::Error Close() { return db_.Close(); }

  rt::Error Ping();
  rt::Result<pq::ExecResult> ExecArgs(std::string_view sql, std::span<const pq::Arg> args);
  // On an error the token comes back at once.
  rt::Result<Rows> QueryArgs(std::string_view sql, std::span<const pq::Arg> args);
  Row QueryRowArgs(std::string_view sql, std::span<const pq::Arg> args);
  // A `COPY (query) TO STDOUT` statement's data as rows (pq::DB::QueryCopy);
  // on an error the token comes back at once.
  rt::Result<Rows> QueryCopy(std::string_view sql, std::string room = {});
  // On an error the token comes back at once.
  rt::Result<Tx> Begin();
  // Begin with `statement` (a BEGIN with its transaction modes).
  rt::Result<Tx> BeginWith(std::string_view statement);
  rt::Error AddSessionStatement(std::string_view sql);
  rt::Result<std::string> ParameterStatus(std::string_view name);

  // Tokens free at this moment; -1 for an unlimited handle.
  int FreeTokens() const;

 private:
  Token Take() const;

  pq::DB db_;
  rt::Chan<bool> sem_;  // nil when unlimited
};

}  // namespace qx::dbcontrol

#endif  // QX_DBCONTROL_DBCONTROL_H_

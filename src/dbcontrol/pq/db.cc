/*
 * Lends connections out of a shared pool, one owner at a time. Acquire hands over a Conn whose
 * session statements have been run, and each one acquired must go back through Release or Drop, or
 * the count of open connections stays too high. A DB operation borrows for one call and gives the
 * connection back before it looks at the result, while a Tx keeps its connection until End. The
 * pool's mutex guards the lists and counters but is not held while a statement runs or a
 * connection is made or closed, so a slow server does not block other tasks.
 */
#include "dbcontrol/pq/db.h"

#include <libpq-fe.h>

#include <mutex>
#include <utility>
#include <vector>

#include "rt/fmt.h"

namespace qx::pq {

// Shared by the DB copies and by each open Tx, so it outlives the last handle while a transaction
// still needs it. `cfg` is set before the pool is shared and is read without the lock. `open`
// counts idle and lent connections together; only the idle ones have a limit.
struct Pool {
  Config cfg;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
  std::vector<std::string> session;         // session statements, in order
  int open = 0;
  int max_idle = 2;
  bool closed = false;

  rt::Result<std::unique_ptr<Conn>> Acquire();
  void Release(std::unique_ptr<Conn> c);
  void Drop(std::unique_ptr<Conn> c);
  rt::Error CatchUp(Conn* c);
};

// Idle connections are tried from the most recently used down. A dead one is dropped and the next
// is tried, and once none is left a new one is made.
rt::Result<std::unique_ptr<Conn>> Pool::Acquire() {
  for (;;) {
    std::unique_lock<std::mutex> l(mu);
    if (closed) return ErrDatabaseClosed();
    if (idle.empty()) break;
    std::unique_ptr<Conn> c = std::move(idle.back());
    idle.pop_back();
    // CheckIdle and CatchUp run unlocked: the connection has left `idle`, so no other task can
    // reach it, and CatchUp takes `mu` itself.
    l.unlock();
    if (!c->CheckIdle()) {
      Drop(std::move(c));
      continue;
    }
    // A connection that missed a session statement must not be used, so it is dropped and the
    // error goes to the caller instead of another connection being tried.
    if (rt::Error err = CatchUp(c.get())) {
      Drop(std::move(c));
      return err;
    }
    return c;
  }
  auto made = Conn::Connect(cfg);
  if (!made.ok()) return made.error();
  std::unique_ptr<Conn> c = std::move(made).value();
  {
    // Counted before CatchUp, because Drop takes one off again when that fails.
    std::lock_guard<std::mutex> l(mu);
    ++open;
  }
  if (rt::Error err = CatchUp(c.get())) {
    Drop(std::move(c));
    return err;
  }
  return c;
}

// Runs the session statements this connection has not had yet, in order. With three statements and
// session_applied at 1, it runs those at index 1 and 2. The size is read anew each round, so a
// statement added meanwhile is picked up too.
rt::Error Pool::CatchUp(Conn* c) {
  for (;;) {
    std::string stmt;
    {
      std::lock_guard<std::mutex> l(mu);
      if (c->session_applied >= session.size()) return {};
      // Copied under the lock, since another task may append to `session` and move its strings
      // while this one runs.
      stmt = session[c->session_applied];
    }
    auto r = c->Run(stmt);
    if (!r.ok()) return r.error();
    // Moves on only after success, so session_applied stays the length of the prefix that has
    // really run.
    ++c->session_applied;
  }
}

void Pool::Release(std::unique_ptr<Conn> c) {
  if (!c) return;
  {
    // `closed` is tested under the same lock that Close uses to empty the list, so no connection
    // can slip into `idle` after Close.
    std::lock_guard<std::mutex> l(mu);
    // A session left inside a transaction (a BEGIN run as a plain
    // statement) would leak it into the next user's statements.
    if (!closed && !c->bad() && !c->in_transaction() && static_cast<int>(idle.size()) < max_idle) {
      idle.push_back(std::move(c));
      return;
    }
  }
  Drop(std::move(c));
}

void Pool::Drop(std::unique_ptr<Conn> c) {
  // Closed before the lock is taken, and counted as open until then.
  c.reset();
  std::lock_guard<std::mutex> l(mu);
  --open;
}

rt::Result<DB> DB::Open(Config cfg) {
  PQconninfoOption* known = PQconndefaults();
  if (known == nullptr) return NewError(ErrorKind::kClient, "pq: out of memory");
  std::string unknown;
  // Each keyword is looked up in libpq's own option table, which ends with a null keyword. The
  // unknown one is copied out, so the table can be freed before the error is built.
  for (const auto& kv : cfg.params) {
    bool found = false;
    for (PQconninfoOption* o = known; o->keyword != nullptr && !found; ++o)
      found = kv.first == o->keyword;
    if (!found) {
      unknown = kv.first;
      break;
    }
  }
  PQconninfoFree(known);
  if (!unknown.empty()) {
    return NewError(ErrorKind::kClient, rt::Sprintf("pq: invalid connection option %q", unknown));
  }
  DB db;
  db.p_ = std::make_shared<Pool>();
  db.p_->cfg = std::move(cfg);
  return db;
}

rt::Error DB::Ping() {
  if (!p_) return ErrDatabaseClosed();
  auto c = p_->Acquire();
  if (!c.ok()) return c.error();
  p_->Release(std::move(c).value());
  return {};
}

rt::Result<ExecResult> DB::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  if (!p_) return ErrDatabaseClosed();
  auto c = p_->Acquire();
  if (!c.ok()) return c.error();
  // The result no longer needs the connection once Run returns, so the connection goes back first,
  // on success and failure alike. Release decides whether it is fit to keep.
  auto r = (*c)->Run(sql, args);
  p_->Release(std::move(c).value());
  if (!r.ok()) return r.error();
  return ExecResult{r->rows_affected};
}

rt::Result<Rows> DB::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  if (!p_) return ErrDatabaseClosed();
  auto c = p_->Acquire();
  if (!c.ok()) return c.error();
  auto r = (*c)->Run(sql, args);
  p_->Release(std::move(c).value());
  if (!r.ok()) return r.error();
  return Rows(std::move(r).value());
}

Row DB::QueryRowArgs(std::string_view sql, std::span<const Arg> args) {
  auto r = QueryArgs(sql, args);
  if (!r.ok()) return Row(r.error());
  return Row(std::move(r).value());
}

rt::Result<Rows> DB::QueryCopy(std::string_view sql, std::string room) {
  if (!p_) return ErrDatabaseClosed();
  auto c = p_->Acquire();
  if (!c.ok()) return c.error();
  auto r = (*c)->CopyOut(sql, std::move(room));
  p_->Release(std::move(c).value());
  if (!r.ok()) return r.error();
  return Rows(std::move(r).value());
}

rt::Result<Tx> DB::Begin() { return BeginWith("BEGIN"); }

rt::Result<Tx> DB::BeginWith(std::string_view statement) {
  if (!p_) return ErrDatabaseClosed();
  auto c = p_->Acquire();
  if (!c.ok()) return c.error();
  auto r = (*c)->Run(statement);
  if (!r.ok()) {
    // A refused BEGIN opened no Tx, so the connection has to be given back here.
    p_->Release(std::move(c).value());
    return r.error();
  }
  return Tx(p_, std::move(c).value());
}

// The statement runs on one connection first and is recorded only if that works. Idle connections
// get it from CatchUp the next time they are acquired.
rt::Error DB::AddSessionStatement(std::string_view sql) {
  if (!p_) return ErrDatabaseClosed();
  auto c = p_->Acquire();
  if (!c.ok()) return c.error();
  auto r = (*c)->Run(sql);
  if (r.ok()) {
    std::lock_guard<std::mutex> l(p_->mu);
    // Another task may have added a statement since Acquire. If session_applied is 2 but `session`
    // already holds 3, counting this one would mark the third as run when it was not, so the count
    // stays and CatchUp later runs both, this one a second time.
    bool caught_up = (*c)->session_applied == p_->session.size();
    p_->session.emplace_back(sql);
    if (caught_up) ++(*c)->session_applied;
  }
  p_->Release(std::move(c).value());
  return r.error();
}

rt::Result<std::string> DB::ParameterStatus(std::string_view name) {
  if (!p_) return ErrDatabaseClosed();
  auto c = p_->Acquire();
  if (!c.ok()) return c.error();
  std::string v = (*c)->ParameterStatus(name);
  p_->Release(std::move(c).value());
  return v;
}

void DB::SetMaxIdleConns(int n) {
  if (!p_) return;
  // Drop locks `mu`, so the excess is collected under the lock and dropped after it. The oldest go
  // first: with four idle and a limit of 1, the three at the front are closed.
  std::vector<std::unique_ptr<Conn>> excess;
  {
    std::lock_guard<std::mutex> l(p_->mu);
    p_->max_idle = n > 0 ? n : 0;
    while (static_cast<int>(p_->idle.size()) > p_->max_idle) {
      excess.push_back(std::move(p_->idle.front()));
      p_->idle.erase(p_->idle.begin());
    }
  }
  for (auto& c : excess) p_->Drop(std::move(c));
}

DB::Stats DB::stats() const {
  if (!p_) return {};
  std::lock_guard<std::mutex> l(p_->mu);
  return Stats{p_->open, static_cast<int>(p_->idle.size()), p_->max_idle};
}

rt::Error DB::Close() {
  if (!p_) return {};
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard<std::mutex> l(p_->mu);
    p_->closed = true;
    // Swapping empties the pool's list in one step, so a second Close finds nothing to drop.
    idle.swap(p_->idle);
  }
  for (auto& c : idle) p_->Drop(std::move(c));
  return {};
}

Tx::Tx(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c) : p_(std::move(p)), c_(std::move(c)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // An open transaction is rolled back while p_ still names its own pool, because End gives the
    // connection back there.
    if (c_) Rollback();
    p_ = std::move(o.p_);
    c_ = std::move(o.c_);
  }
  return *this;
}

Tx::~Tx() {
  // A moved-from or ended Tx has no c_ and does nothing. An error of this rollback is lost, so
  // callers who need it call Rollback themselves.
  if (c_) Rollback();
}

rt::Result<ExecResult> Tx::ExecArgs(std::string_view sql, std::span<const Arg> args) {
  if (!c_) return ErrTxDone();
  auto r = c_->Run(sql, args);
  if (!r.ok()) return r.error();
  return ExecResult{r->rows_affected};
}

rt::Result<Rows> Tx::QueryArgs(std::string_view sql, std::span<const Arg> args) {
  if (!c_) return ErrTxDone();
  auto r = c_->Run(sql, args);
  if (!r.ok()) return r.error();
  return Rows(std::move(r).value());
}

Row Tx::QueryRowArgs(std::string_view sql, std::span<const Arg> args) {
  auto r = QueryArgs(sql, args);
  if (!r.ok()) return Row(r.error());
  return Row(std::move(r).value());
}

Row Tx::QueryRowSingle(std::string_view sql) {
  if (!c_) return Row(ErrTxDone());
  auto r = c_->Run(sql, {}, /*extended=*/true);
  if (!r.ok()) return Row(r.error());
  return Row(Rows(std::move(r).value()));
}

rt::Error Tx::Commit() { return End("COMMIT"); }
rt::Error Tx::Rollback() { return End("ROLLBACK"); }
rt::Error Tx::RollbackWith(std::string_view statement) { return End(statement); }

// c_ is emptied before the statement runs, so the Tx is over even if that fails, and the
// connection goes back either way. Release drops it when it is broken or still inside a
// transaction.
rt::Error Tx::End(std::string_view statement) {
  if (!c_) return ErrTxDone();
  std::unique_ptr<Conn> c = std::move(c_);
  auto r = c->Run(statement);
  p_->Release(std::move(c));
  if (!r.ok()) return r.error();
  // The server answers COMMIT of an aborted transaction by rolling it back.
  if (statement == "COMMIT" && r->command == "ROLLBACK") {
    return NewError(ErrorKind::kClient, "pq: Could not complete operation in a failed transaction");
  }
  return {};
}

}  // namespace qx::pq

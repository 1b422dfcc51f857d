/*
 * Runs each limited operation in the same three steps: take a token, call the access layer, then
 * either drop the token on return or move it into the wrapper that is handed out. The tokens are
 * values in a channel filled at Open, so receiving one is the wait and sending one back wakes the
 * next waiter. Rows and Tx add a closed flag to this, which marks the end of their use of the
 * connection and decides whether a destructor still has work to do.
 */
#include "dbcontrol/dbcontrol.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qx::dbcontrol {
namespace {

std::shared_mutex concurrency_mu;
int concurrency = 0;

}  // namespace

void SetConcurrency(int n) {
  std::unique_lock<std::shared_mutex> l(concurrency_mu);
  concurrency = n > 0 ? n : 0;
}

int Concurrency() {
  std::shared_lock<std::shared_mutex> l(concurrency_mu);
  return concurrency;
}

void Token::Release() {
  if (sem_.IsNil()) return;
  // The channel always has room: no more tokens than its capacity are out.
  sem_.TrySend(true);
  // Dropping the channel makes a second Release, or the destructor after it, do nothing.
  sem_ = rt::Chan<bool>();
}

void Rows::GiveBack() {
  if (closed_) return;
  closed_ = true;
  token_.Release();
}

bool Rows::Next() {
  if (closed_) return false;
  if (rows_.Next()) return true;
  GiveBack();
  return false;
}

rt::Error Rows::Close() {
  // The layer closes first, so the token is not free while the result still occupies its
  // connection.
  rt::Error err = rows_.Close();
  GiveBack();
  return err;
}

std::string Rows::TakeCopyData() {
  std::string data = rows_.TakeCopyData();
  GiveBack();
  return data;
}

Tx::Tx(Tx&& o) noexcept : tx_(std::move(o.tx_)), closed_(o.closed_), token_(std::move(o.token_)) {
  // Marks the source as ended, so its destructor does not roll back the transaction that now lives
  // here.
  o.closed_ = true;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    // The transaction being overwritten ends first, while its own token is still held.
    if (!closed_) Rollback();
    tx_ = std::move(o.tx_);
    closed_ = o.closed_;
    token_ = std::move(o.token_);
    o.closed_ = true;
  }
  return *this;
}

Tx::~Tx() {
  // Roll back before the token goes, so that no other operation starts
  // while this one still uses the connection.
  if (!closed_) Rollback();
}

void Tx::GiveBack() {
  if (closed_) return;
  closed_ = true;
  token_.Release();
}

rt::Error Tx::Commit() {
  // The guard's destructor runs after the layer's call has returned, by exception too, so the
  // token stays taken throughout the COMMIT. After an earlier end was_open is false and nothing is
  // given back.
  struct Guard {
    Tx* tx;
    bool was_open;
    ~Guard() {
      if (was_open) tx->GiveBack();
    }
  } guard{this, !closed_};
  return tx_.Commit();
}

rt::Error Tx::Rollback() { return RollbackWith("ROLLBACK"); }

rt::Error Tx::RollbackWith(std::string_view statement) {
  struct Guard {
    Tx* tx;
    bool was_open;
    ~Guard() {
      if (was_open) tx->GiveBack();
    }
  } guard{this, !closed_};
  return tx_.RollbackWith(statement);
}

rt::Result<DB> DB::Open(pq::Config cfg) {
  auto layer = pq::DB::Open(std::move(cfg));
  if (!layer.ok()) return layer.error();
  DB db;
  db.db_ = std::move(layer).value();
  int n = Concurrency();
  if (n > 0) {
    db.sem_ = rt::Chan<bool>(static_cast<size_t>(n));
    // With n = 3 the channel has room for 3 and starts full, so three Takes succeed and a fourth
    // waits.
    for (int i = 0; i < n; ++i) db.sem_.TrySend(true);
    db.db_.SetMaxIdleConns(n);
  }
  return db;
}

Token DB::Take() const {
  if (sem_.IsNil()) return Token();
  if (!sem_.TryRecv().ok()) sem_.Recv();
  return Token(sem_);
}

int DB::FreeTokens() const { return sem_.IsNil() ? -1 : static_cast<int>(sem_.Len()); }

rt::Error DB::Ping() {
  // Held only for its lifetime: it goes back after the return value has been computed.
  Token token = Take();
  return db_.Ping();
}

rt::Result<pq::ExecResult> DB::ExecArgs(std::string_view sql, std::span<const pq::Arg> args) {
  Token token = Take();
  return db_.ExecArgs(sql, args);
}

rt::Result<Rows> DB::QueryArgs(std::string_view sql, std::span<const pq::Arg> args) {
  Token token = Take();
  auto rows = db_.QueryArgs(sql, args);
  if (!rows.ok()) return rows.error();
  return Rows(std::move(rows).value(), std::move(token));
}

rt::Result<Rows> DB::QueryCopy(std::string_view sql, std::string room) {
  Token token = Take();
  auto rows = db_.QueryCopy(sql, std::move(room));
  if (!rows.ok()) return rows.error();
  return Rows(std::move(rows).value(), std::move(token));
}

Row DB::QueryRowArgs(std::string_view sql, std::span<const pq::Arg> args) {
  // There is no error return here; a failed query surfaces at the Row's Scan, and the token
  // travels with the Row until then.
  Token token = Take();
  pq::Row row = db_.QueryRowArgs(sql, args);
  return Row(std::move(row), std::move(token));
}

rt::Result<Tx> DB::Begin() { return BeginWith("BEGIN"); }

rt::Result<Tx> DB::BeginWith(std::string_view statement) {
  Token token = Take();
  auto tx = db_.BeginWith(statement);
  if (!tx.ok()) return tx.error();
  return Tx(std::move(tx).value(), std::move(token));
}

rt::Error DB::AddSessionStatement(std::string_view sql) {
  Token token = Take();
  return db_.AddSessionStatement(sql);
}

rt::Result<std::string> DB::ParameterStatus(std::string_view name) {
  Token token = Take();
  return db_.ParameterStatus(name);
}

}  // namespace qx::dbcontrol

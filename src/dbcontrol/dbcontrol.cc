#include "dbcontrol/dbcontrol.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qx::dbcontrol {
namespace {

std::shared_mutex concurrency_mu;
int concurrency = 0;

// A taken token that goes back when the scope ends (also by an exception)
// unless a wrapper took it over with Keep.
class Held {
 public:
  explicit Held(Token t) : token_(std::move(t)) {}
  ~Held() {
    if (!kept_) token_.Release();
  }
  Token Keep() {
    kept_ = true;
    return token_;
  }

 private:
  Token token_;
  bool kept_ = false;
};

}  // namespace

void SetConcurrency(int n) {
  std::unique_lock<std::shared_mutex> l(concurrency_mu);
  concurrency = n > 0 ? n : 0;
}

int Concurrency() {
  std::shared_lock<std::shared_mutex> l(concurrency_mu);
  return concurrency;
}

void Token::Release() const {
  // The channel always has room: no more tokens than its capacity are out.
  if (!sem_.IsNil()) sem_.TrySend(true);
}

Rows::Rows(Rows&& o) noexcept
    : rows_(std::move(o.rows_)), closed_(o.closed_), token_(std::move(o.token_)) {
  o.closed_ = true;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    GiveBack();
    rows_ = std::move(o.rows_);
    closed_ = o.closed_;
    token_ = std::move(o.token_);
    o.closed_ = true;
  }
  return *this;
}

Rows::~Rows() { GiveBack(); }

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
  rt::Error err = rows_.Close();
  GiveBack();
  return err;
}

Row::Row(Row&& o) noexcept
    : row_(std::move(o.row_)), closed_(o.closed_), token_(std::move(o.token_)) {
  o.closed_ = true;
}

Row& Row::operator=(Row&& o) noexcept {
  if (this != &o) {
    GiveBack();
    row_ = std::move(o.row_);
    closed_ = o.closed_;
    token_ = std::move(o.token_);
    o.closed_ = true;
  }
  return *this;
}

Row::~Row() { GiveBack(); }

void Row::GiveBack() {
  if (closed_) return;
  closed_ = true;
  token_.Release();
}

Tx::Tx(Tx&& o) noexcept : tx_(std::move(o.tx_)), closed_(o.closed_), token_(std::move(o.token_)) {
  o.closed_ = true;
}

Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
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
  struct Guard {
    Tx* tx;
    bool was_open;
    ~Guard() {
      if (was_open) tx->GiveBack();
    }
  } guard{this, !closed_};
  return tx_.Commit();
}

rt::Error Tx::Rollback() {
  struct Guard {
    Tx* tx;
    bool was_open;
    ~Guard() {
      if (was_open) tx->GiveBack();
    }
  } guard{this, !closed_};
  return tx_.Rollback();
}

rt::Result<DB> DB::Open(pq::Config cfg) {
  auto layer = pq::DB::Open(std::move(cfg));
  if (!layer.ok()) return layer.error();
  DB db;
  db.db_ = std::move(layer).value();
  int n = Concurrency();
  if (n > 0) {
    db.sem_ = rt::Chan<bool>(static_cast<size_t>(n));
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
  Held held(Take());
  return db_.Ping();
}

rt::Result<pq::ExecResult> DB::ExecArgs(std::string_view sql, std::span<const pq::Arg> args) {
  Held held(Take());
  return db_.ExecArgs(sql, args);
}

rt::Result<Rows> DB::QueryArgs(std::string_view sql, std::span<const pq::Arg> args) {
  Held held(Take());
  auto rows = db_.QueryArgs(sql, args);
  if (!rows.ok()) return rows.error();
  return Rows(std::move(rows).value(), held.Keep());
}

Row DB::QueryRowArgs(std::string_view sql, std::span<const pq::Arg> args) {
  Held held(Take());
  pq::Row row = db_.QueryRowArgs(sql, args);
  return Row(std::move(row), held.Keep());
}

rt::Result<Tx> DB::Begin() {
  Held held(Take());
  auto tx = db_.Begin();
  if (!tx.ok()) return tx.error();
  return Tx(std::move(tx).value(), held.Keep());
}

rt::Error DB::AddSessionStatement(std::string_view sql) {
  Held held(Take());
  return db_.AddSessionStatement(sql);
}

rt::Result<std::string> DB::ParameterStatus(std::string_view name) {
  Held held(Take());
  return db_.ParameterStatus(name);
}

}  // namespace qx::dbcontrol

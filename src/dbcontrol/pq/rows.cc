#include "dbcontrol/pq/rows.h"

#include <libpq-fe.h>

#include "rt/fmt.h"

namespace qx::pq {

bool Rows::Next() {
  if (closed_ || !rs_.res) return false;
  if (row_ + 1 >= PQntuples(rs_.res.get())) {
    row_ = PQntuples(rs_.res.get());
    return false;
  }
  ++row_;
  return true;
}

rt::Error Rows::ScanInto(std::span<const Dest> targets) {
  if (closed_) return NewError(ErrorKind::kClient, "sql: Rows are closed");
  const PGresult* r = rs_.res.get();
  if (r == nullptr || row_ < 0 || row_ >= PQntuples(r)) {
    return NewError(ErrorKind::kClient, "sql: Scan called without calling Next");
  }
  int n = PQnfields(r);
  if (static_cast<size_t>(n) != targets.size()) {
    return NewError(
        ErrorKind::kClient,
        rt::Sprintf("sql: expected %d destination arguments in Scan, not %d", n, targets.size()));
  }
  for (int i = 0; i < n; ++i) {
    bool null = PQgetisnull(r, row_, i) != 0;
    std::string_view v(PQgetvalue(r, row_, i), static_cast<size_t>(PQgetlength(r, row_, i)));
    std::string why = targets[i].Store(v, null);
    if (!why.empty()) {
      return NewError(
          ErrorKind::kClient,
          rt::Sprintf("sql: Scan error on column index %d, name %q: %s", i, PQfname(r, i), why));
    }
  }
  return {};
}

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> cols;
  if (const PGresult* r = rs_.res.get()) {
    for (int i = 0; i < PQnfields(r); ++i) cols.emplace_back(PQfname(r, i));
  }
  return cols;
}

rt::Error Rows::Close() {
  closed_ = true;
  rs_.res.reset();
  return {};
}

rt::Error Row::ScanInto(std::span<const Dest> targets) {
  if (err_) return err_;
  if (!rows_.Next()) return ErrNoRows();
  rt::Error err = rows_.ScanInto(targets);
  rows_.Close();
  return err;
}

}  // namespace qx::pq

/*
 * Walks the rows of a query and stores their fields in the caller's targets, from either a libpq
 * result or the text of a COPY. Next moves to a row and ScanInto reads the row it stands on, so
 * Next has to come first. is_copy_ picks the path: row_ indexes the libpq result, while next_ and
 * line_ step through the COPY text. Close drops both sources, after which Next returns false and
 * ScanInto fails.
 */
#include "dbcontrol/pq/rows.h"

#include <libpq-fe.h>

#include "rt/fmt.h"

namespace qx::pq {

bool Rows::Next() {
  if (closed_) return false;
  if (is_copy_) return NextLine();
  if (!rs_.res) return false;
  if (row_ + 1 >= PQntuples(rs_.res.get())) {
    // Parked at the row count, so ScanInto refuses and a further Next fails again.
    row_ = PQntuples(rs_.res.get());
    return false;
  }
  ++row_;
  return true;
}

rt::Error Rows::ScanInto(std::span<const Dest> targets) {
  if (closed_) return NewError(ErrorKind::kClient, "sql: Rows are closed");
  if (is_copy_) return ScanLine(targets);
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
  std::string why;
  for (int i = 0; i < n; ++i) {
    bool null = PQgetisnull(r, row_, i) != 0;
    std::string_view v(PQgetvalue(r, row_, i), static_cast<size_t>(PQgetlength(r, row_, i)));
    // Targets before the failing column keep their new values.
    if (!targets[i].Store(v, null, &why)) {
      return NewError(
          ErrorKind::kClient,
          rt::Sprintf("sql: Scan error on column index %d, name %q: %s", i, PQfname(r, i), why));
    }
  }
  return {};
}

bool Rows::NextLine() {
  const std::string& d = copy_.data;
  if (next_ >= d.size()) {
    on_line_ = false;
    return false;
  }
  size_t end = d.find('\n', next_);
  line_ended_ = end != std::string::npos;
  // Data may stop without a newline. The rest still counts as a line here, and ScanLine reports it
  // as cut off.
  if (!line_ended_) end = d.size();
  line_ = std::string_view(d).substr(next_, end - next_);
  // One past the end for a cut-off line, which the check above accepts.
  next_ = end + 1;
  ++row_;
  on_line_ = true;
  return true;
}

rt::Error Rows::ScanLine(std::span<const Dest> targets) {
  if (!on_line_) {
    return NewError(ErrorKind::kClient, "sql: Scan called without calling Next");
  }
  const int n = copy_.columns;
  if (static_cast<size_t>(n) != targets.size()) {
    return NewError(
        ErrorKind::kClient,
        rt::Sprintf("sql: expected %d destination arguments in Scan, not %d", n, targets.size()));
  }
  // The split runs per Scan, so skipped lines cost no decoding.
  std::string_view malformed =
      line_ended_ ? SplitCopyLine(line_, &fields_, &scratch_) : "the data ends inside the line";
  if (!malformed.empty()) {
    return NewError(ErrorKind::kClient, rt::Sprintf("pq: COPY row %d: %s", row_ + 1, malformed));
  }
  if (fields_.size() != static_cast<size_t>(n)) {
    return NewError(ErrorKind::kClient, rt::Sprintf("pq: COPY row %d: %d fields, expected %d",
                                                    row_ + 1, fields_.size(), n));
  }
  const CopyField* const f = fields_.data();
  std::string why;
  for (int i = 0; i < n; ++i) {
    if (!targets[i].Store(f[i].value, f[i].null, &why)) {
      return NewError(ErrorKind::kClient,
                      rt::Sprintf("sql: Scan error on column index %d: %s", i, why));
    }
  }
  return {};
}

int Rows::ColumnCount() const {
  if (is_copy_) return copy_.columns;
  return rs_.res ? PQnfields(rs_.res.get()) : 0;
}

std::vector<std::string> Rows::Columns() const {
  if (is_copy_) return std::vector<std::string>(static_cast<size_t>(copy_.columns));
  std::vector<std::string> cols;
  if (const PGresult* r = rs_.res.get()) {
    for (int i = 0; i < PQnfields(r); ++i) cols.emplace_back(PQfname(r, i));
  }
  return cols;
}

std::string Rows::TakeCopyData() {
  // Moved out first, because Close replaces copy_.
  std::string data = closed_ ? std::string() : std::move(copy_.data);
  Close();
  return data;
}

rt::Error Rows::Close() {
  closed_ = true;
  rs_.res.reset();
  copy_ = CopyResult();
  on_line_ = false;
  return {};
}

// An error of the query comes before ErrNoRows. Rows after the first are dropped, and a second
// Scan finds the rows closed and returns ErrNoRows.
rt::Error Row::ScanInto(std::span<const Dest> targets) {
  if (err_) return err_;
  if (!rows_.Next()) return ErrNoRows();
  rt::Error err = rows_.ScanInto(targets);
  rows_.Close();
  return err;
}

}  // namespace qx::pq

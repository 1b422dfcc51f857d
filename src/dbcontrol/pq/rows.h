// Statement results of the access layer: Rows (a result set read row by
// row), Row (the first row of a single-row query, error reported at Scan)
// and ExecResult (affected rows of a command).
//
// Results are buffered whole when the statement returns, so holding Rows
// or a Row never holds a connection. Values are PostgreSQL's text forms,
// scanned into typed targets (value.h). Rows also read the data of a
// `COPY ... TO STDOUT` (copytext.h), with the same calls; such a result has
// a column count but no column names. A Rows or Row belongs to one task.
#ifndef QX_DBCONTROL_PQ_ROWS_H_
#define QX_DBCONTROL_PQ_ROWS_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dbcontrol/pq/conn.h"
#include "dbcontrol/pq/copytext.h"
#include "dbcontrol/pq/value.h"
#include "rt/error.h"

namespace qx::pq {

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t RowsAffected() const { return rows_affected; }
};

class Rows {
 public:
  Rows() = default;
  explicit Rows(ResultSet rs) : rs_(std::move(rs)) {}
  explicit Rows(CopyResult copy) : is_copy_(true), copy_(std::move(copy)) {}

  // Advances to the next row; false at the end (and after Close).
  bool Next();
  // Copies the current row's columns into the targets, one per column.
  template <typename... T>
  rt::Error Scan(T&... targets) {
    const std::array<Dest, sizeof...(T)> d{Dest(targets)...};
    return ScanInto(d);
  }
  // A string_view target sees the value only until the next Next or Close.
  rt::Error ScanInto(std::span<const Dest> targets);
  // The current COPY line as the server sent it, without its '\n' and
  // undecoded: empty for a result set, before Next, at the end, after
  // Close and for a line the data ends inside. Valid as a string_view
  // target is.
  std::string_view CopyLine() const {
    return is_copy_ && on_line_ && line_ended_ && !closed_ ? line_ : std::string_view();
  }
  // All the COPY data as the server sent it: every line with its '\n'.
  // Empty for a result set and after Close. CopyLine is a view of it.
  std::string_view CopyData() const {
    return is_copy_ && !closed_ ? std::string_view(copy_.data) : std::string_view();
  }
  // Closes the rows and gives the COPY data that CopyData viewed.
  std::string TakeCopyData();
  // The result's column names (empty texts for COPY data).
  std::vector<std::string> Columns() const;
  int ColumnCount() const;
  // The error that ended the iteration; results are buffered, so none
  // arrives after the statement returned.
  rt::Error Err() const { return {}; }
  rt::Error Close();

 private:
  bool NextLine();
  rt::Error ScanLine(std::span<const Dest> targets);

  ResultSet rs_;
  int row_ = -1;
  bool closed_ = false;
  // COPY data: the current line, where the next one starts, and the
  // fields of the last scan.
  bool is_copy_ = false;
  CopyResult copy_;
  std::string_view line_;
  size_t next_ = 0;
  bool on_line_ = false;     // Next gave a line that Scan may read
  bool line_ended_ = false;  // that line had its '\n'
  std::vector<CopyField> fields_;
  std::string scratch_;
};

class Row {
 public:
  Row() = default;
  explicit Row(rt::Error err) : err_(std::move(err)) {}
  explicit Row(Rows rows) : rows_(std::move(rows)) {}

  // The statement's error, ErrNoRows() when it returned no row, or a scan
  // error of the first row.
  template <typename... T>
  rt::Error Scan(T&... targets) {
    const std::array<Dest, sizeof...(T)> d{Dest(targets)...};
    return ScanInto(d);
  }
  rt::Error ScanInto(std::span<const Dest> targets);
  rt::Error Err() const { return err_; }

 private:
  rt::Error err_;
  Rows rows_;
};

}  // namespace qx::pq

#endif  // QX_DBCONTROL_PQ_ROWS_H_

/*
 * Renders a digest flag set as readable text by testing its bits against a fixed name table.
 */
#include "core/digest/flags.h"

namespace qx::digest {

std::string SqlDigestFlags::String() const {
  // Row order, not bit value, sets the output order: insert columns (0x200) print before update
  // columns (0x80).
  static constexpr struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {
      {kMySQL, "mysql"},
      {kPgSQL, "pgsql"},
      {kCStar, "cstar"},
      {kAnsiQuotes, "ansi_quotes"},
      {kStripSelectColumns, "strip_select_columns"},
      {kStripSelectColumnsOnTruncate, "strip_select_columns_ontruncate"},
      {kStripInsertColumns, "strip_insert_columns"},
      {kStripUpdateColumns, "strip_update_columns"},
      {kStripUpdateColumnsOnTruncate, "strip_update_columns_ontruncate"},
      {kStripSelectTablesAlways, "strip_select_tables_always"},
      {kStripSelectTablesOnTruncate, "strip_select_tables_ontruncate"},
      {kTruncateMultiStmt, "truncate_multi_stmt"},
  };
  std::string out;
  for (const auto& n : kNames) {
    if ((bits_ & n.bit) == 0) continue;
    // Still empty until the first match, so no separator leads: 0x14 gives "pgsql | ansi_quotes",
    // 0 gives "".
    if (!out.empty()) out += " | ";
    out += n.name;
  }
  return out;
}

}  // namespace qx::digest

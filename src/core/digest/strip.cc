// The optional strip rules of the digest (column lists, WHERE conditions,
// table lists) and the statement-end step that applies them.
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "core/digest/flags.h"
#include "core/digest/scanner.h"

namespace qx::digest::internal {
namespace {

// Exact byte comparison without case folding.
bool WordIs(const uint8_t* w, Pos len, std::string_view word) {
  return len == static_cast<Pos>(word.size()) && std::memcmp(w, word.data(), len) == 0;
}

bool WordIsAny(const uint8_t* w, Pos len, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (WordIs(w, len, word)) return true;
  }
  return false;
}

// PartialMatch is unanchored: the expression may match anywhere in the len bytes.
bool Matches(const re2::RE2* re, const uint8_t* text, Pos len) {
  return re2::RE2::PartialMatch(
      re2::StringPiece(reinterpret_cast<const char*>(text), static_cast<size_t>(len)), *re);
}

}  // namespace

// Reads truncated_, so it must already be set: the OnTruncate flags count only then. A flag takes
// precedence over the kind's expression, which is then dropped and never run.
void Scanner::SetUpStrip() {
  const bool t = truncated_;
  tables_on_ = Has(kStripSelectTablesAlways) || (t && Has(kStripSelectTablesOnTruncate));
  where_on_ = Has(kStripWhere) || (t && Has(kStripWhereOnTruncate));
  insert_flag_ = Has(kStripInsertColumns);
  select_flag_ = Has(kStripSelectColumns) || (t && Has(kStripSelectColumnsOnTruncate));
  update_flag_ = Has(kStripUpdateColumns) || (t && Has(kStripUpdateColumnsOnTruncate));
  insert_re_ = insert_flag_ ? nullptr : ctx_.strip_insert;
  select_re_ = select_flag_ ? nullptr : ctx_.strip_select;
  update_re_ = update_flag_ ? nullptr : ctx_.strip_update;
  any_strip_ = tables_on_ || where_on_ || insert_flag_ || select_flag_ || update_flag_ ||
               insert_re_ != nullptr || select_re_ != nullptr || update_re_ != nullptr;
}

// An expression is tested against the digest written up to now, so the answer can change as j_
// grows.
bool Scanner::KindOn(bool by_flag, const re2::RE2* re) const {
  return by_flag || (re != nullptr && Matches(re, q_, j_));
}

// The INSERT rules test the first L bytes of the buffer: the digest so far
// followed by what is left of the text.
bool Scanner::InsertMatches() const {
  return insert_flag_ || (insert_re_ != nullptr && Matches(insert_re_, q_, limit_));
}

void Scanner::StripWordRules(Pos word_start) {
  const uint8_t* w = q_ + word_start;
  const Pos len = j_ - word_start;

  // Only a from or join after a select marks a table. The first one fixes table_start_; the next
  // word is recorded as a name, and a clause word closes the span and ends this rule.
  if (tables_on_ && table_end_ < 0) {
    if (!select_seen_) {
      select_seen_ = WordIs(w, len, "select");
    } else if (WordIs(w, len, "from") || WordIs(w, len, "join")) {
      if (table_start_ < 0) table_start_ = j_;
      table_expected_ = true;
    } else if (table_expected_) {
      tables_.emplace_back(reinterpret_cast<const char*>(w), len);
      table_expected_ = false;
    } else if (table_start_ >= 0 &&
               WordIsAny(w, len, {"where", "limit", "group", "order", "having"})) {
      table_end_ = word_start;
    }
  }

  // The span runs from just behind the first where to the start of the word that ends the
  // conditions, so both words stay in the digest.
  if (where_on_ && where_end_ < 0) {
    if (WordIs(w, len, "where")) {
      if (where_start_ < 0) where_start_ = j_;
    } else if (where_start_ >= 0 &&
               WordIsAny(w, len,
                         {"limit", "group", "order", "having", "union", "intersect", "for", "lock",
                          "except", "into", "fetch", "window", "offset", "procedure"})) {
      where_end_ = word_start;
    }
  }

  // The first word picks the statement kind by setting the other kinds' positions to 0; explain
  // leaves select_pos_ unset, so the next word decides.
  if ((select_flag_ || select_re_ != nullptr) && select_pos_ != 0 && select_end_ < 0) {
    if (select_pos_ < 0) {
      if (WordIs(w, len, "select")) {
        select_pos_ = j_;
        // A from at another depth, as in extract(year from d), does not end the list.
        select_depth_ = depth_;
        active_ = ActiveList::kSelect;
        insert_pos_ = 0;
        update_pos_ = 0;
      } else if (WordIs(w, len, "explain")) {
        insert_pos_ = 0;
        update_pos_ = 0;
      } else {
        select_pos_ = 0;
      }
    } else if (WordIs(w, len, "from") && depth_ == select_depth_) {
      // Lists too short to be worth replacing stay as they are.
      if (word_start - select_pos_ > 11) {
        select_end_ = word_start;
      } else {
        select_pos_ = 0;
      }
    }
  }

  if ((update_flag_ || update_re_ != nullptr) && update_pos_ != 0 && update_end_ < 0) {
    if (update_pos_ < 0) {
      if (WordIs(w, len, "update")) {
        update_pos_ = j_;
        active_ = ActiveList::kUpdate;
        insert_pos_ = 0;
        select_pos_ = 0;
      } else {
        update_pos_ = 0;
      }
    } else if (!update_set_seen_) {
      if (WordIs(w, len, "set") && depth_ == 0) {
        // The span restarts behind set, which keeps the table name and set itself out of it.
        update_pos_ = j_;
        update_depth_ = depth_;
        update_set_seen_ = true;
      }
    } else if (WordIs(w, len, "where") && depth_ == update_depth_) {
      if (word_start - update_pos_ > 11) {
        update_end_ = word_start;
      } else {
        update_pos_ = 0;
      }
    }
  }

  if ((insert_flag_ || insert_re_ != nullptr) && insert_pos_ != 0) {
    if (insert_pos_ < 0) {
      if (WordIs(w, len, "insert") || WordIs(w, len, "replace")) {
        insert_pos_ = j_;
        select_pos_ = 0;
        update_pos_ = 0;
      } else {
        insert_pos_ = 0;
      }
    } else if (WordIs(w, len, "set")) {
      // INSERT ... SET a = 1: the assignments are left out.
      if (InsertMatches()) {
        // 10 is the length of " <columns>". Put drops bytes beyond n_, so a marker that does not
        // fit whole is reported through columns_overflow_ instead.
        if (j_ + 10 <= n_) {
          Append(" <columns>");
        } else {
          columns_overflow_ = true;
        }
        // No token starts at or after limit_, so this leaves the assignments unread.
        i_ = limit_;
      } else {
        insert_pos_ = 0;
      }
    }
  }
}

// Takes q[ident_start..j_) as the name that a from or join is waiting for. Clearing
// table_expected_ keeps a following alias from being recorded as a table.
void Scanner::TableIdentifier(Pos ident_start) {
  if (!tables_on_ || table_end_ >= 0 || !table_expected_ || j_ <= ident_start) return;
  tables_.emplace_back(reinterpret_cast<const char*>(q_ + ident_start), j_ - ident_start);
  table_expected_ = false;
}

void Scanner::ReplaceSpan(Pos from, Pos to, std::string_view text) {
  const Pos len = static_cast<Pos>(text.size());
  // A span that the digest no longer holds (a collapsed group or a rolled
  // back word took it) is left alone.
  if (from < 0 || to > j_ || to - from <= len) return;
  // Source and target may overlap, hence memmove. With from 6, to 23 and 11 bytes of text, the
  // tail moves from 23 to 17 and j_ shrinks by 6.
  std::memmove(q_ + from + len, q_ + to, j_ - to);
  std::memcpy(q_ + from, text.data(), len);
  const Pos shift = len - (to - from);
  j_ += shift;
  // Later positions move with the text behind the span.
  for (Pos* p : {&where_start_, &where_end_, &table_start_, &table_end_}) {
    if (*p >= to) *p += shift;
  }
}

// Applies the marks set by StripWordRules, columns before conditions, then resets them for the
// next statement. The table marks are kept for CloseTables.
void Scanner::StatementEnd(Pos p) {
  if (!any_strip_) return;
  // The marks may only cover text that was read: a nested scan ends long
  // before the limit, and what follows it is not yet digested.
  if (p > i_) p = i_;
  if (select_pos_ > 0 && select_end_ > select_pos_ && KindOn(select_flag_, select_re_)) {
    ReplaceSpan(select_pos_, select_end_, " <columns> ");
  } else if (update_pos_ > 0 && update_end_ > update_pos_ && KindOn(update_flag_, update_re_)) {
    ReplaceSpan(update_pos_, update_end_, " <columns> ");
  } else if (active_ != ActiveList::kNone && !closed_by_paren_) {
    const Pos list = active_ == ActiveList::kSelect ? select_pos_ : update_pos_;
    // A position of 0 means the list was disabled, for instance as too short, and nothing is cut.
    if (list > 0 && list <= j_ &&
        ((insert_pos_ > 0 && KindOn(insert_flag_, insert_re_)) ||
         (select_pos_ > 0 && KindOn(select_flag_, select_re_)) ||
         (update_pos_ > 0 && KindOn(update_flag_, update_re_)))) {
      // An unfinished list is cut away.
      j_ = list;
      // p is a read position and list a digest position, so the difference also counts text that
      // the digest has already shortened.
      if (p - list >= 10) Append(" <columns>");
    }
  }
  // ReplaceSpan has already shifted these marks if a column list before them shrank. If an
  // unfinished list was cut instead, marks beyond the new j_ fail the bounds checks and nothing is
  // replaced.
  if (where_start_ > 0) {
    if (where_end_ > where_start_) {
      // " <conditions> " has 14 bytes; the form without the trailing blank, used when no clause
      // follows, has 13.
      if (where_end_ - where_start_ > 14) ReplaceSpan(where_start_, where_end_, " <conditions> ");
    } else if (p - where_start_ > 13 && where_start_ <= j_) {
      j_ = where_start_;
      Append(" <conditions>");
    }
  }
  select_pos_ = select_end_ = -1;
  update_pos_ = update_end_ = -1;
  update_set_seen_ = false;
  insert_pos_ = -1;
  where_start_ = where_end_ = -1;
  active_ = ActiveList::kNone;
}

// Replaces the text behind the first from by the sorted names, so that join order does not change
// the list; duplicates are kept. Names b and a give " <tables: a, b> ".
void Scanner::CloseTables() {
  if (table_start_ <= 0) return;
  std::sort(tables_.begin(), tables_.end());
  std::string text = " <tables: ";
  for (const std::string& name : tables_) {
    text += name;
    text += ", ";
  }
  // With an ellipsis the last ", " is kept, giving " <tables: a, ...> "; otherwise those two bytes
  // are removed before the closing bracket.
  if (tables_ellipsis_) {
    text += "...> ";
  } else if (tables_.empty()) {
    text = " <tables> ";
  } else {
    text.resize(text.size() - 2);
    text += "> ";
  }
  const Pos len = static_cast<Pos>(text.size());
  if (table_end_ >= 0) {
    // Without a closing clause word the list runs to the digest's end, so the digest is cut at
    // table_start_ and the text appended. In both cases the replacement must be strictly shorter
    // than what it stands for.
    if (len < table_end_ - table_start_) ReplaceSpan(table_start_, table_end_, text);
  } else if (len < i_ - table_start_ && table_start_ <= j_) {
    j_ = table_start_;
    Append(text);
  }
}

}  // namespace qx::digest::internal

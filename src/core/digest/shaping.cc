// Rules of the digest scanner that look at more than one token: sub-queries,
// IN lists, value lists, arrays, repeated groups and ';'.
#include <algorithm>
#include <cstring>

#include "core/digest/comment.h"
#include "core/digest/flags.h"
#include "core/digest/scanner.h"

namespace qx::digest::internal {
namespace {

// The bytes a value list looks at inside its groups.
struct GroupStopTable {
  bool stop[256];
  constexpr GroupStopTable() : stop() {
    for (uint8_t c : {'\'', '"', '(', ')', '/', ','}) stop[c] = true;
  }
};
constexpr GroupStopTable kGroupStops;

// The bytes besides word bytes and "!=" that end a value list between its
// groups.
struct ListEndTable {
  bool stop[256];
  constexpr ListEndTable() : stop() {
    for (uint8_t c : {'=', '>', '<', '`', '#', '"', '+', '-', '*', '%', ';'}) stop[c] = true;
  }
};
constexpr ListEndTable kListEnds;

}  // namespace

ScanResult Scanner::NestedScan(Pos from, bool* fitted) {
  Scanner nested(ctx_, q_ + from, n_ - from, true, level_ + 1);
  ScanResult r = nested.Run();
  *fitted = j_ + r.length <= limit_;
  if (*fitted) {
    std::memmove(q_ + j_, q_ + from, r.length);
    j_ += r.length;
  }
  // The nested scan always reads at least its first word; never stand still.
  Pos next = from + r.last + 1;
  i_ = next > from ? next : from + 1;
  return r;
}

void Scanner::SubQuery(Pos word_start) {
  // The nested scan reads the sub-query from its first word again.
  j_ = word_start;
  i_ -= 6;
  std::memcpy(q_ + i_, "select", 6);
  const Pos from = i_;
  if (tables_on_ && table_expected_) {
    tables_ellipsis_ = true;
    table_expected_ = false;
  }
  bool fitted = false;
  ScanResult r = NestedScan(from, &fitted);
  if (fitted) {
    if (j_ < limit_ && r.closed_by_paren) {
      Put(')');
      --depth_;
      closed_ = true;
    }
  } else if (j_ <= limit_) {
    // Of what would still fit, keep the whole words.
    const Pos room = limit_ - j_ + 1;
    for (Pos k = room - 1; k >= 0; --k) {
      if (q_[from + k] == ' ') {
        std::memmove(q_ + j_, q_ + from, k + 1);
        j_ += k + 1;
        break;
      }
    }
  }
  if (r.stop) {
    stop_ = true;
    early_exit_ = true;
  }
}

void Scanner::OpenParen() {
  if (insert_pos_ > 0 && InsertMatches()) {
    // INSERT ... (columns: the rest is left out.
    if (j_ + 4 <= limit_) Append("...)");
    stop_ = true;
    early_exit_ = true;
    return;
  }
  // Every list keyword ends in one of these letters, before "(" or " (".
  const Pos blank = j_ >= 2 && q_[j_ - 2] == ' ' ? 1 : 0;
  const uint8_t last = j_ >= 2 + blank ? q_[j_ - 2 - blank] : 0;
  if (q_[j_ - 1] == '(' && (last == 'n' || last == 'e' || last == 's' || last == 'd')) {
    // The keyword right before the "(" or " (" just written.
    auto keyword_before = [this, blank](std::string_view kw, bool test_before) {
      const Pos len = static_cast<Pos>(kw.size()) + blank + 1;
      if (j_ < len + 1 || std::memcmp(q_ + j_ - len, kw.data(), kw.size()) != 0) return false;
      return !test_before || !IsWordByte(q_[j_ - len - 1]);
    };
    if (keyword_before("in", true)) {
      InList();
      return;
    }
    if (keyword_before("value", true) || keyword_before("values", true) ||
        keyword_before("field", false)) {
      ValueList();
      return;
    }
  }
  ++depth_;
  starts_.push_back(j_);
  i_ += SkipWhitespace(q_ + i_, n_ - i_);
}

void Scanner::CloseParen() {
  if (nested_ && depth_ == 0) {
    // The end of the sub-query: the caller writes the ')'.
    --j_;
    closed_by_paren_ = true;
    ended_ = true;
    return;
  }
  --depth_;
  closed_ = true;
}

// "in (" ... ")": the list becomes one '?'. Names in it are kept (as the
// text spells them), and a sub-query is digested.
void Scanner::InList() {
  const Pos L = limit_;
  starts_.push_back(j_);
  bool empty = true;
  while (i_ < L) {
    {
      // Blanks, commas and plain integers, most of any list, in one tight
      // loop; anything else goes to the general steps below.
      const uint8_t* const q = q_;
      const uint8_t* const end = q + n_;
      const uint8_t* r = q + i_;
      const uint8_t* const stop = q + L;
      while (r < stop) {
        while (r < end && IsSpace(*r)) ++r;
        if (r >= stop) break;
        if (*r == ',') {
          ++r;
        } else if (IsDigit(*r)) {
          const uint8_t* const d = SkipDigitsTo(r + 1, end);
          if (d < end && (IsWordByte(*d) || *d == '.')) break;
          r = d;
        } else {
          break;
        }
        empty = false;
      }
      i_ = r - q;
    }
    if (i_ >= L) break;
    const uint8_t c = q_[i_];
    if (c == '/' && i_ + 1 < n_ && q_[i_ + 1] == '*') {
      CommentRead r = ReadBlockComment(q_ + i_, n_ - i_, ctx_.name_value, ctx_.between_tags,
                                       ctx_.flags, ctx_.tags, ctx_.comment);
      i_ += r.consumed;
      continue;
    }
    if (IsLetter(c)) {
      const Pos w = SkipWord(q_ + i_, n_ - i_);
      if (empty && EqualFold(q_ + i_, w, "select") && level_ + 1 < kMaxNesting) {
        bool fitted = false;
        ScanResult r = NestedScan(i_, &fitted);
        if (fitted && j_ < L) {
          Put(')');
          closed_ = true;
        }
        if (r.stop) {
          stop_ = true;
          early_exit_ = true;
          return;
        }
        break;
      }
      if (EqualFold(q_ + i_, w, "null")) {
        empty = false;
      } else {
        const Pos copy = std::min(w, n_ - j_);
        std::memmove(q_ + j_, q_ + i_, copy);
        j_ += copy;
      }
      i_ += w;
      continue;
    }
    Pos skip = SkipNumberLiteral(q_ + i_, n_ - i_, q_, j_);
    if (skip == 0) {
      if (c == '\'' || (c == '"' && !Has(kAnsiQuotes))) {
        skip = QuotedLength(c);
      } else if (c == '?' || c == ',') {
        skip = 1;
      } else if (Has(kPgSQL) && c == '$') {
        Pos d = SkipDigits(q_ + i_ + 1, n_ - i_ - 1);
        if (d > 0) skip = 1 + d;
      } else if (Has(kPgSQL) && c == '(') {
        // A parenthesised bind parameter: ( $1 ).
        Pos p = i_ + 1;
        p += SkipWhitespace(q_ + p, n_ - p);
        if (p < n_ && q_[p] == '$') {
          Pos d = SkipDigits(q_ + p + 1, n_ - p - 1);
          if (d > 0) {
            p += 1 + d;
            p += SkipWhitespace(q_ + p, n_ - p);
            if (p < n_ && q_[p] == ')') skip = p + 1 - i_;
          }
        }
      }
    }
    if (skip == 0) break;
    i_ += skip;
    empty = false;
  }
  if (!empty && j_ < L) Put('?');
  if (i_ < L && q_[i_] == ')') {
    ++i_;
    Put(')');
    closed_ = true;
  }
}

// "values (" ... : all groups of the list become one "(?)".
void Scanner::ValueList() {
  const Pos L = limit_;
  starts_.push_back(j_);
  int d = 1;
  bool empty = true;
  bool comma = false;
  while (i_ < L) {
    const uint8_t c = q_[i_];
    if (c == '\'' || (c == '"' && !Has(kAnsiQuotes))) {
      i_ += QuotedLength(c);
      empty = false;
    } else if (c == '(') {
      ++d;
      comma = false;
      ++i_;
    } else if (c == ')') {
      if (d == 0) break;
      --d;
      ++i_;
    } else if (c == '/') {
      if (i_ + 1 < n_ && q_[i_ + 1] == '*' && i_ + 2 < L) {
        CommentRead r = ReadBlockComment(q_ + i_, n_ - i_, ctx_.name_value, ctx_.between_tags,
                                         ctx_.flags, ctx_.tags, ctx_.comment);
        i_ += r.consumed;
      } else {
        ++i_;
      }
    } else if (c == ',') {
      comma = d == 0;
      ++i_;
    } else if (d > 0) {
      // A run of bytes inside a group that none of the cases above takes;
      // once a byte other than a blank was met, only its end matters.
      const uint8_t* r = q_ + i_;
      const uint8_t* const stop = q_ + L;
      do {
        if (!IsSpace(*r)) empty = false;
        ++r;
      } while (empty && r < stop && !kGroupStops.stop[*r]);
      while (r < stop && !kGroupStops.stop[*r]) ++r;
      i_ = r - q_;
    } else if (IsWordByte(c) || kListEnds.stop[c] ||
               (c == '!' && i_ + 1 < n_ && q_[i_ + 1] == '=')) {
      break;
    } else {
      ++i_;
    }
  }
  if (j_ < L) {
    if (!empty) Put('?');
    if (j_ < L) {
      Put(')');
      closed_ = true;
      if (comma && i_ < L) Put(',');
    }
  }
  if (i_ < L && IsSpace(q_[i_ - 1])) Put(' ');
  // A list that ran to the limit is not compared with the groups before it.
  if (i_ >= L) closed_ = false;
}

void Scanner::ArrayRule() {
  const bool array = (j_ > 7 && DigestEndsWith("array[") && !IsWordByte(q_[j_ - 7])) ||
                     (j_ > 8 && DigestEndsWith("array [") && !IsWordByte(q_[j_ - 8]));
  if (!array) return;
  const Pos L = limit_;
  int d = 0;
  bool literal = false;
  while (i_ < L) {
    const uint8_t c = q_[i_];
    if (c == '[') {
      ++d;
      literal = true;
    } else if (c == ']') {
      if (d == 0) break;
      --d;
    } else if (IsDigit(c)) {
      literal = true;
    }
    ++i_;
  }
  if (literal) Put('?');
  if (i_ < L) {
    ++i_;
    Put(']');
  }
}

// Drops a group that, together with the text since the end of the group
// before it, repeats the stretch just before that end: "(?)(?)" -> "(?)",
// "(a=?) or (a=?) or (a=?)" -> "(a=?) or (a=?)".
//
// Only an end e with some start s > e and j <= 2e can match. While both lists
// are in order (always, unless a strip rule rewrote the digest), the ends
// that no start follows are skipped by binary search and the walk stops at
// the first end below j/2, so deep nesting stays linear.
void Scanner::CollapseRepeatedGroups() {
  if (!starts_.empty() && !ends_.empty()) {
    const bool ordered = starts_.sorted() && ends_.sorted();
    // The last index k' <= k whose end lies before the last start.
    auto below_last_start = [this](Pos k) {
      const Pos last_start = starts_.back();
      Pos lo = 0, hi = k + 1;
      while (lo < hi) {
        Pos mid = lo + (hi - lo) / 2;
        if (ends_[mid] < last_start) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo - 1;
    };
    Pos k = ends_.size() - 1;
    if (ordered) k = below_last_start(k);
    while (k >= 0 && k >= ends_.size() - starts_.size()) {
      const Pos e = ends_[k];
      if (ordered && 2 * e < j_) break;
      const Pos x = k + starts_.size() - ends_.size();
      const Pos s = starts_[x];
      --k;
      if (e > 0 && s > e && j_ > e + 1 && j_ <= 2 * e &&
          std::memcmp(q_ + e, q_ + 2 * e - j_, j_ - e) == 0) {
        j_ = e;
        starts_.truncate(x);
        ends_.truncate(k + 1);
        // Prefixes of ordered lists stay ordered; the bound moves with the
        // new last start.
        if (ordered && !starts_.empty() && k >= 0) k = below_last_start(k);
      }
    }
  }
  ends_.push_back(j_);
}

void Scanner::Semicolon() {
  if (Has(kTruncateMultiStmt) && !nested_) {
    if (j_ > 0 && q_[j_ - 1] == ' ') --j_;
    ended_ = true;
    if (j_ >= limit_ - 1) return;
    const Pos from = i_ + 1;
    bool more;
    if (level_ + 1 < kMaxNesting) {
      Scanner rest(ctx_, q_ + from, n_ - from, false, level_ + 1);
      more = rest.Run().length > 0;
    } else {
      more = SkipWhitespace(q_ + from, n_ - from) < n_ - from;
    }
    if (more) {
      const Pos room = limit_ - j_;
      Append(std::string_view(";...", room < 4 ? room : 4));
      truncated_ = true;
    }
    return;
  }
  StatementEnd(i_);
  Put(';');
  ++i_;
}

}  // namespace qx::digest::internal

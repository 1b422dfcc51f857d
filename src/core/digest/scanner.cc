// The main loop of the digest scanner and its literal rules.
#include "core/digest/scanner.h"

#include <algorithm>
#include <cstring>

#include "core/digest/comment.h"
#include "core/digest/flags.h"

namespace qx::digest::internal {

namespace {

// What the first byte of a token may start; the rules for each kind are
// tried in their fixed order.
enum class Kind : uint8_t {
  kOther,
  kSpace,
  kLetter,
  kDigit,
  kSlash,
  kStar,
  kMinus,
  kPlus,
  kHash,
  kUnderscore,
  kSingleQuote,
  kDoubleQuote,
  kBackQuote,
  kDollar,
  kDot,
  kSemicolon,
};

struct KindTable {
  Kind kind[256];
  constexpr KindTable() : kind() {
    for (int c = 0; c < 256; ++c) {
      Kind k = Kind::kOther;
      if (c <= 0x20 || c == 0xA0) k = Kind::kSpace;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k = Kind::kLetter;
      if (c >= '0' && c <= '9') k = Kind::kDigit;
      kind[c] = k;
    }
    kind[static_cast<int>('/')] = Kind::kSlash;
    kind[static_cast<int>('*')] = Kind::kStar;
    kind[static_cast<int>('-')] = Kind::kMinus;
    kind[static_cast<int>('+')] = Kind::kPlus;
    kind[static_cast<int>('#')] = Kind::kHash;
    kind[static_cast<int>('_')] = Kind::kUnderscore;
    kind[static_cast<int>('\'')] = Kind::kSingleQuote;
    kind[static_cast<int>('"')] = Kind::kDoubleQuote;
    kind[static_cast<int>('`')] = Kind::kBackQuote;
    kind[static_cast<int>('$')] = Kind::kDollar;
    kind[static_cast<int>('.')] = Kind::kDot;
    kind[static_cast<int>(';')] = Kind::kSemicolon;
  }
};
constexpr KindTable kKinds;

// Letters in lower case and '_' as it is (every letter above '_'); 0 for
// every other byte.
struct WordLowerTable {
  uint8_t v[256];
  constexpr WordLowerTable() : v() {
    for (int c = 'a'; c <= 'z'; ++c) v[c] = static_cast<uint8_t>(c);
    for (int c = 'A'; c <= 'Z'; ++c) v[c] = static_cast<uint8_t>(c + ('a' - 'A'));
    v[static_cast<int>('_')] = '_';
  }
};
constexpr WordLowerTable kWordLower;

// Inside a quoted identifier: every byte with A-Z in lower case, but 0 for
// the bytes that may start a hex run (digits, a-f) and for NUL.
struct IdentFoldTable {
  uint8_t v[256];
  constexpr IdentFoldTable() : v() {
    for (int c = 1; c < 256; ++c) v[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (int c = '0'; c <= '9'; ++c) v[c] = 0;
    for (int c = 'a'; c <= 'f'; ++c) v[c] = 0;
  }
};
constexpr IdentFoldTable kIdentFold;

// Writes the run of ASCII letters at r in lower case `gap` bytes before
// where it stands (gap >= 0, so nothing unread is overwritten); the first
// byte after the run. Eight bytes at a time without the bound test while
// they fit.
[[gnu::always_inline]] inline uint8_t* LowerLetters(uint8_t* r, const uint8_t* end, Pos gap) {
  while (end - r >= 8) {
    int k = 0;
#pragma GCC unroll 8
    for (; k < 8; ++k) {
      const uint8_t low = kWordLower.v[r[k]];
      if (low <= '_') return r + k;
      r[k - gap] = low;
    }
    r += 8;
  }
  uint8_t low;
  while (r < end && (low = kWordLower.v[*r]) > '_') {
    r[-gap] = low;
    ++r;
  }
  return r;
}

// Whether a rule of WordEnd other than AfterWord can apply to the word
// d[start..j) just written without kCStar: a literal word at the digest's
// end, the replication command or a word across the limit.
inline bool WordEndApplies(const uint8_t* d, Pos j, Pos start, Pos limit) {
  if (j - start == 17 || j > limit) return true;
  auto ends_with = [d, j](std::string_view s) {
    const Pos len = static_cast<Pos>(s.size());
    return j >= len && std::memcmp(d + j - len, s.data(), s.size()) == 0;
  };
  switch (d[j - 1]) {
    case 'l':
      return j > 5 && (ends_with("=null") || ends_with("= null"));
    case 'e':
      return (j > 5 && ends_with("true")) || (j > 6 && ends_with("false"));
    default:
      return false;
  }
}

}  // namespace

void Scanner::Append(std::string_view s) {
  const Pos len = std::min<Pos>(static_cast<Pos>(s.size()), n_ - j_);
  if (len <= 0) return;
  std::memcpy(q_ + j_, s.data(), len);
  j_ += len;
}

bool Scanner::DigestEndsWith(std::string_view s) const {
  Pos len = static_cast<Pos>(s.size());
  return j_ >= len && std::memcmp(q_ + j_ - len, s.data(), len) == 0;
}

Pos Scanner::QuotedLength(uint8_t quote) const {
  const uint8_t* t = q_ + i_;
  const Pos m = n_ - i_;
  if (Has(kMySQL)) {
    if (quote == '"') return SkipStringLiteral(t, m, '"', '\'', false);
    return SkipStringLiteral(t, m, '\'', Has(kAnsiQuotes) ? 0 : '"', false);
  }
  return SkipStringLiteral(t, m, quote, 0, quote == '\'' && Has(kPgSQL));
}

ScanResult Scanner::Run() {
  limit_ = n_;
  const int64_t s = ctx_.scan_limit;
  if (s < n_ && !Has(kNoLimits)) {
    // The bytes after the limit let a token that starts before it be read
    // to its end.
    if (n_ > s + 63) n_ = s + 63;
    limit_ = s;
  }
  if (limit_ == 0) return ScanResult{};
  truncated_ = limit_ < n_;
  SetUpStrip();
  i_ = SkipWhitespace(q_, n_);
  j_ = 0;

  // The read and write positions live in locals across the loop, where the
  // compiler can keep them in registers: every byte written through q could
  // otherwise be a write to a member. The members are brought up to date
  // around every rule called from here. Blanks, plain words and plain
  // integers, most of any statement, need no call.
  uint8_t* const q = q_;
  const uint8_t* const end = q_ + n_;
  const Pos n = n_;
  const Pos limit = limit_;
  const bool cstar = Has(kCStar);
  const bool ansi_quotes = Has(kAnsiQuotes);
  Pos i = i_;
  Pos j = 0;
  auto call = [&](auto rule) {
    i_ = i;
    j_ = j;
    rule();
    i = i_;
    j = j_;
  };
  while (i < limit && !ended_) {
    const uint8_t c = q[i];
    const uint8_t cls = kBytes.cls[c];
    if (cls & kSpace) {
      if (j > 0 && q[j - 1] != ' ' && j < n) q[j++] = ' ';
      const uint8_t* p = q + i + 1;
      while (p < end && IsSpace(*p)) ++p;
      i = p - q;
      continue;
    }
    if ((cls & kLetter) && !(i + 1 < limit && q[i + 1] == '\'')) {
      if (cstar || (i > 0 && q[i - 1] == '_')) {
        call([this] { WordRule(); });
      } else {
        // A word that starts with a run of letters: the run here, the rest
        // of the word and the rules on its end only where they can apply.
        const Pos start = j;
        const Pos gap = i - j;
        uint8_t* const r = LowerLetters(q + i, end, gap);
        i = r - q;
        j = i - gap;
        if (r < end && (*r == '_' || IsDigit(*r))) {
          call([this, start] { WordFrom(start); });
        } else if (WordEndApplies(q, j, start, limit)) {
          call([this, start] { WordEnd(start); });
        } else if ((j - start == 6 && start != 0) || (any_strip_ && !version_comment_)) {
          call([this, start] { AfterWord(start); });
        }
      }
    } else if (cls & kDigit) {
      // A plain integer here; other numbers and words that start with a
      // digit through their rules.
      const uint8_t* const p = SkipDigitsTo(q + i + 1, end);
      if (p == end || (!IsWordByte(*p) && *p != '.')) {
        if (j < limit && j < n) q[j++] = '?';
        i = p - q;
      } else {
        call([this] {
          if (!NumberRule()) WordRule();
        });
      }
    } else if (c == '"' && ansi_quotes) {
      call([this, c] { QuotedIdentifierRule(c); });
    } else if (c == '.' && !version_comment_ && !(i + 1 < n && IsDigit(q[i + 1]))) {
      // Qualified names: the '.' takes the place of a blank before it, and
      // the blanks after it go.
      if (j > 0 && q[j - 1] == ' ') {
        q[j - 1] = '.';
      } else if (j < n) {
        q[j++] = '.';
      }
      const uint8_t* p = q + i + 1;
      while (p < end && IsSpace(*p)) ++p;
      i = p - q;
    } else if (kKinds.kind[c] == Kind::kOther) {
      call([this, c] { PunctuationRule(c); });
    } else {
      call([this] { Step(); });
    }
    if (early_exit_) return {j, i - 1, closed_by_paren_, stop_, false};
    if (closed_) {
      if (!ended_) call([this] { CollapseRepeatedGroups(); });
      closed_ = false;
    }
  }
  i_ = i;
  j_ = j;

  CloseTables();
  StatementEnd(limit_);
  while (j_ > 0 && (q_[j_ - 1] == ' ' || q_[j_ - 1] == ';')) --j_;
  return {j_, i_ - 1, closed_by_paren_, stop_, nested_ ? false : truncated_, columns_overflow_};
}

void Scanner::Step() {
  const Pos L = limit_;
  const uint8_t c = q_[i_];

  // Blanks and words are most of any statement: test them before the switch.
  const Kind kind = kKinds.kind[c];
  if (kind == Kind::kSpace) {
    if (j_ > 0 && q_[j_ - 1] != ' ') Put(' ');
    ++i_;
    while (i_ < n_ && IsSpace(q_[i_])) ++i_;
    return;
  }
  if (kind == Kind::kLetter && !(i_ + 1 < L && q_[i_ + 1] == '\'')) {
    WordRule();
    return;
  }
  switch (kind) {
    case Kind::kSpace:
      PutBlankIfNeeded();
      i_ += SkipWhitespace(q_ + i_, n_ - i_);
      return;

    case Kind::kLetter:
      if (i_ + 1 < L && q_[i_ + 1] == '\'') {
        // Bit, hexadecimal, escape and national strings.
        const bool mysql = Has(kMySQL);
        if (c == 'b' || c == 'B' || c == 'x' || c == 'X' ||
            (Has(kPgSQL) && (c == 'e' || c == 'E'))) {
          ++i_;
          i_ += SkipStringLiteral(q_ + i_, n_ - i_, '\'', 0, false);
          Put('?');
          return;
        }
        if (mysql && (c == 'N' || c == 'n')) {
          ++i_;
          i_ += SkipStringLiteral(q_ + i_, n_ - i_, '\'', Has(kAnsiQuotes) ? 0 : '"', false);
          Put('?');
          return;
        }
      }
      WordRule();
      return;

    case Kind::kDigit:
      if (!NumberRule()) WordRule();
      return;

    case Kind::kSlash:
      if (i_ + 1 < L && q_[i_ + 1] == '*') {
        BlockCommentRule();
        return;
      }
      if (Has(kCStar) && i_ + 1 < L && q_[i_ + 1] == '/') {
        i_ += 2;
        if (i_ >= L || !LineCommentRule(i_)) EndAtTextEnd();
        return;
      }
      break;

    case Kind::kStar:
      if (i_ + 1 < L && q_[i_ + 1] == '/') {
        Append("*/");
        i_ += 2;
        version_comment_ = false;
        return;
      }
      break;

    case Kind::kMinus:
      if (i_ + 1 < L && q_[i_ + 1] == '-') {
        if (i_ + 2 >= L) {
          EndAtTextEnd();
          return;
        }
        if (IsSpace(q_[i_ + 2])) {
          if (!LineCommentRule(i_ + 2)) EndAtTextEnd();
          return;
        }
      }
      if (NumberRule()) return;
      break;

    case Kind::kPlus:
      if (NumberRule()) return;
      break;

    case Kind::kHash:
      if (Has(kMySQL)) {
        if (!LineCommentRule(i_)) EndAtTextEnd();
        return;
      }
      break;

    case Kind::kUnderscore:
      if (Has(kMySQL) && i_ + 2 < L) {
        // A charset introducer such as _utf8'text'.
        Pos k = SkipAlphanumeric(q_ + i_ + 1, n_ - i_ - 1);
        Pos w = SkipWhitespace(q_ + i_ + 1 + k, n_ - i_ - 1 - k);
        Pos at = i_ + k + w + 1;
        if (k > 0 && at < L) {
          if (q_[at] == '\'') {
            i_ = at + SkipStringLiteral(q_ + at, n_ - at, '\'', Has(kAnsiQuotes) ? 0 : '"', false);
            Put('?');
            return;
          }
          if (q_[at] == '"' && !Has(kAnsiQuotes)) {
            i_ = at + SkipStringLiteral(q_ + at, n_ - at, '"', '\'', false);
            Put('?');
            return;
          }
        }
      }
      break;

    case Kind::kSingleQuote:
      i_ += QuotedLength(c);
      Put('?');
      return;

    case Kind::kDoubleQuote:
      if (Has(kMySQL) && !Has(kAnsiQuotes)) {
        i_ += QuotedLength(c);
        Put('?');
        return;
      }
      if (Has(kAnsiQuotes)) {
        QuotedIdentifierRule(c);
        return;
      }
      break;

    case Kind::kBackQuote:
      if (Has(kMySQL)) {
        QuotedIdentifierRule(c);
        return;
      }
      break;

    case Kind::kDollar:
      if (Has(kPgSQL) && (i_ + 1 == L || !IsDigit(q_[i_ + 1]))) {
        if (!DollarQuoteRule()) EndAtTextEnd();
        return;
      }
      break;

    case Kind::kDot:
      // A number that starts with '.' has a digit next.
      if (i_ + 1 < n_ && IsDigit(q_[i_ + 1]) && NumberRule()) return;
      if (!version_comment_) {
        if (j_ > 0 && q_[j_ - 1] == ' ') {
          q_[j_ - 1] = '.';
        } else {
          Put('.');
        }
        ++i_;
        i_ += SkipWhitespace(q_ + i_, n_ - i_);
        return;
      }
      break;

    case Kind::kSemicolon:
      Semicolon();
      return;

    case Kind::kOther:
      break;
  }
  PunctuationRule(c);
}

bool Scanner::BlockCommentRule() {
  const Pos L = limit_;
  if (i_ == L - 2) {
    EndAtTextEnd();
    return true;
  }
  if (Has(kMySQL) && q_[i_ + 2] == '!' && n_ - (i_ + 3) > 9 && IsSpace(q_[i_ + 8]) &&
      SkipDigits(q_ + i_ + 3, 5) == 5 && std::memcmp(q_ + i_ + 3, "10000", 5) >= 0 &&
      std::memcmp(q_ + i_ + 3, "89999", 5) <= 0) {
    // A version comment: its version number is then digested as a number.
    Append("/*!");
    i_ += 3;
    version_comment_ = true;
    return true;
  }
  CommentRead r = ReadBlockComment(q_ + i_, n_ - i_, ctx_.name_value, ctx_.between_tags, ctx_.flags,
                                   ctx_.tags, ctx_.comment);
  if (r.space_after) PutBlankIfNeeded();
  i_ += r.consumed;
  return true;
}

// Skips a line comment whose text starts at `from`: false when no line feed
// ends it (the scan ends), otherwise continues after the line feed and the
// whitespace after it. Nothing is written.
bool Scanner::LineCommentRule(Pos from) {
  const void* lf = std::memchr(q_ + from, '\n', n_ - from);
  if (lf == nullptr) return false;
  i_ = static_cast<const uint8_t*>(lf) - q_ + 1;
  i_ += SkipWhitespace(q_ + i_, n_ - i_);
  return true;
}

// $tag$ ... $tag$; false when the scan ends.
bool Scanner::DollarQuoteRule() {
  const void* close = std::memchr(q_ + i_ + 1, '$', n_ - i_ - 1);
  if (close == nullptr) {
    Put('?');
    return false;
  }
  const Pos tag_end = static_cast<const uint8_t*>(close) - q_ + 1;
  const Pos tag_len = tag_end - i_;
  const uint8_t* body = q_ + tag_end;
  const uint8_t* end = q_ + n_;
  const uint8_t* found = nullptr;
  for (const uint8_t* p = body; end - p >= tag_len;) {
    const void* hit = std::memchr(p, '$', end - p - tag_len + 1);
    if (hit == nullptr) break;
    const uint8_t* h = static_cast<const uint8_t*>(hit);
    if (std::memcmp(h, q_ + i_, tag_len) == 0) {
      found = h;
      break;
    }
    p = h + 1;
  }
  if (found == nullptr) return false;
  i_ = found - q_ + tag_len;
  Put('?');
  return true;
}

void Scanner::QuotedIdentifierRule(uint8_t quote) {
  const Pos e = i_ + SkipStringLiteral(q_ + i_, n_ - i_, quote, 0, false);
  Put(quote);
  const Pos content = j_;
  ++i_;
  // As in a word, the write position never passes the read position.
  {
    uint8_t* const q = q_;
    const uint8_t* const end = q_ + n_;
    uint8_t* r = q_ + i_;
    Pos gap = i_ - j_;
    const uint8_t* const stop = q + e;
    while (r < stop) {
      if (const uint8_t folded = kIdentFold.v[*r]; folded != 0) {
        r[-gap] = folded;
        ++r;
        continue;
      }
      const uint8_t b = *r;
      if (IsDigit(b) ||
          (static_cast<uint8_t>(b - 'a') < 6 && r[-1] == '_' && HexLookahead(r, end - r))) {
        i_ = r - q;
        j_ = i_ - gap;
        HexRun();
        r = q + i_;
        gap = i_ - j_;
        continue;
      }
      r[-gap] = b;  // a-f or NUL: as it is
      ++r;
    }
    i_ = r - q;
    j_ = i_ - gap;
  }
  if (j_ > limit_) j_ = content;
  TableIdentifier(content - 1);
}

bool Scanner::NumberRule() {
  const uint8_t c = q_[i_];
  const Pos m = SkipNumberLiteral(q_ + i_, n_ - i_, q_, j_);
  if (m == 0) return false;
  if (IsSign(c) && j_ > 0) {
    const uint8_t prev = q_[j_ - 1];
    if (prev == '?' || prev == '_' || IsLower(prev) ||
        (j_ != 1 && prev == ' ' && q_[j_ - 2] == '?')) {
      Put(c);
    }
  }
  if (j_ < limit_) Put('?');
  i_ += m;
  return true;
}

// A run of hex digits inside a word or identifier becomes one '?', together
// with the hex-looking bytes written just before it (deadbeef1 -> ?).
void Scanner::HexRun() {
  const Pos h = SkipHex(q_ + i_, n_ - i_);
  const Pos s = HexSuffix(q_, j_);
  if (s > 1 || h > 1 || (s == 1 && q_[j_ - 1] == '?')) j_ -= s;
  i_ += h;
  Put('?');
}

void Scanner::WordRule() {
  if (Has(kCStar)) {
    bool uuid = false;
    SkipHexOrUuidLiteral(q_ + i_, n_ - i_, &uuid);
    if (uuid) {
      Put('?');
      i_ += 36;
      return;
    }
  }
  WordFrom(j_);
}

void Scanner::WordFrom(Pos start) {
  // Letters are written one for one (the write position never passes the
  // read position here). Local pointers: writes through the byte pointer
  // could otherwise alias the members.
  {
    uint8_t* const q = q_;
    const uint8_t* const end = q_ + n_;
    uint8_t* r = q_ + i_;
    Pos gap = i_ - j_;  // the write position is r - gap
    // Whether the byte before r is '_': a hex letter there may start a hex
    // run. Neither a letter nor a hex run leaves a '_' before r.
    bool after_underscore = r != q && r[-1] == '_';
    while (r < end) {
      const uint8_t b = *r;
      uint8_t low = kWordLower.v[b];
      if (low > '_') {
        if (!after_underscore || static_cast<uint8_t>(low - 'a') >= 6 ||
            !HexLookahead(r, end - r)) {
          r = LowerLetters(r, end, gap);
          after_underscore = false;
          continue;
        }
      } else if (low == '_') {
        r[-gap] = '_';
        ++r;
        after_underscore = true;
        continue;
      } else if (!IsDigit(b)) {
        break;
      }
      i_ = r - q;
      j_ = i_ - gap;
      HexRun();
      r = q + i_;
      gap = i_ - j_;
      after_underscore = false;
    }
    i_ = r - q;
    j_ = i_ - gap;
  }

  WordEnd(start);
}

void Scanner::WordEnd(Pos start) {
  // Literal words. These look at the end of the digest, not at the word:
  // "untrue" becomes "un?". The last byte tells which can apply.
  const uint8_t last = j_ > 0 ? q_[j_ - 1] : 0;
  if (last == 'l' && j_ > 5 && (DigestEndsWith("=null") || DigestEndsWith("= null"))) {
    j_ -= 4;
    Put('?');
  } else if (last == 'l' && Has(kCStar) && j_ > 5 && DigestEndsWith("null")) {
    j_ -= 4;
    Put('?');
  } else if (last == 'e' && j_ > 5 && DigestEndsWith("true")) {
    j_ -= 4;
    Put('?');
  } else if (last == 'e' && j_ > 6 && DigestEndsWith("false")) {
    j_ -= 5;
    Put('?');
  } else if (j_ - start == 17 && Has(kPgSQL) && i_ < limit_ &&
             std::memcmp(q_ + start, "start_replication", 17) == 0) {
    // The replication command's start position is a literal; its slot
    // clause is not.
    Pos p = i_ + SkipWhitespace(q_ + i_, n_ - i_);
    Pos t = SkipNonwhitespace(q_ + p, n_ - p);
    if (t > 0 && !EqualFold(q_ + p, t, "slot")) {
      // The blank is left out when the position was glued to the word and
      // is a single byte: the two bytes would overwrite unread text.
      if (j_ + 2 <= p + t) Put(' ');
      Put('?');
      i_ = p + t;
    }
  }

  // A word that crosses the limit disappears with the blank before it.
  if (j_ > limit_) {
    while (j_ > 1) {
      const uint8_t removed = q_[--j_];
      if (!(IsLower(removed) || removed == '_' || removed == '?')) break;
    }
  }
  AfterWord(start);
}

void Scanner::PunctuationRule(uint8_t c) {
  Put(c);
  ++i_;
  switch (c) {
    case '[':
      if (Has(kPgSQL)) ArrayRule();
      return;
    case '(':
      OpenParen();
      return;
    case ')':
      if (j_ > 1 && q_[j_ - 2] == ' ') {
        q_[j_ - 2] = ')';
        --j_;
      }
      CloseParen();
      return;
    case '!':
    case ':':
      if (!(i_ < limit_ && q_[i_] == '=')) return;
      [[fallthrough]];
    case '=':
    case '>':
    case '<':
      if (j_ > 1 && q_[j_ - 2] == ' ') {
        q_[j_ - 2] = c;
        --j_;
      }
      i_ += SkipWhitespace(q_ + i_, n_ - i_);
      return;
    default:
      return;
  }
}

}  // namespace qx::digest::internal

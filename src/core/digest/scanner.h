// The digest scanner: one pass over a SQL text that writes its normalised
// form over the text itself, from the start, behind the read position.
//
// Literal rules (strings, numbers, hex runs, words, comments) live in
// scanner.cc; the rules that look at more than one token (sub-queries, IN and
// value lists, arrays, repeated groups, ';') in shaping.cc; the optional strip
// rules and the closing steps in strip.cc. A Scanner digests one statement
// text; sub-queries and the multi-statement cut run nested Scanners on the
// rest of the same buffer, up to kMaxNesting deep.
#ifndef QX_CORE_DIGEST_SCANNER_H_
#define QX_CORE_DIGEST_SCANNER_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/bytes.h"
#include "core/digest/pos_list.h"
#include "core/digest/tag.h"

namespace re2 {
class RE2;
}

namespace qx::digest::internal {

// Nested scans beyond this depth are not started: a sub-query that deep is
// digested as ordinary tokens, and the statements after the last ';' that
// the multi-statement cut would still look at count as present when they
// hold anything but whitespace. Keeps the stack bounded for any input.
inline constexpr int kMaxNesting = 100;

// What one digest call shares with all scans it runs.
struct Context {
  uint32_t flags = 0;
  uint8_t name_value = '=';
  uint8_t between_tags = ' ';
  int64_t scan_limit = 0;
  const re2::RE2* strip_insert = nullptr;
  const re2::RE2* strip_select = nullptr;
  const re2::RE2* strip_update = nullptr;
  std::vector<Tag>* tags = nullptr;
  std::string* comment = nullptr;
};

struct ScanResult {
  Pos length = 0;                // the digest is q[0..length)
  Pos last = -1;                 // the read position minus 1 when the scan ended
  bool closed_by_paren = false;  // a nested scan ended at an unmatched ')'
  bool stop = false;             // the INSERT column rule ended the scan
  bool truncated = false;
  // " <columns>" follows the digest but did not fit into the text's bytes.
  bool columns_overflow = false;
};

class Scanner {
 public:
  Scanner(const Context& ctx, uint8_t* q, Pos n, bool nested, int level)
      : ctx_(ctx), q_(q), n_(n), nested_(nested), level_(level) {}
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  ScanResult Run();

 private:
  bool Has(uint32_t flag) const { return (ctx_.flags & flag) != 0; }
  // Writes behind the read position; the bound only guards the buffer
  // against a rule that would write more than it read.
  void Put(uint8_t c) {
    if (j_ < n_) q_[j_++] = c;
  }
  void Append(std::string_view s);
  void PutBlankIfNeeded() {
    if (j_ > 0 && q_[j_ - 1] != ' ') Put(' ');
  }
  bool DigestEndsWith(std::string_view s) const;
  // The single-quoted or double-quoted string at i with the quoting rules of
  // the flags; its length.
  Pos QuotedLength(uint8_t quote) const;

  // scanner.cc: one step of the main loop and the literal rules.
  void Step();
  // An unterminated comment or quote: the rest of the text belongs to it, so
  // a scan that called this one continues after the text's end.
  void EndAtTextEnd() {
    ended_ = true;
    i_ = n_;
  }
  bool BlockCommentRule();
  bool LineCommentRule(Pos body);
  bool DollarQuoteRule();
  void QuotedIdentifierRule(uint8_t quote);
  bool NumberRule();
  void WordRule();
  // The rest of a word whose digest starts at `start`, from the read
  // position on; the rules on its end.
  void WordFrom(Pos start);
  void WordEnd(Pos start);
  void HexRun();
  void PunctuationRule(uint8_t c);

  // shaping.cc
  // After each word: a sub-query's start or the strip rules' words. Inline:
  // most words need neither.
  void AfterWord(Pos word_start) {
    if (j_ <= word_start) return;
    if (j_ - word_start == 6 && word_start != 0 &&
        std::memcmp(q_ + word_start - 1, "(select", 7) == 0 && level_ + 1 < kMaxNesting) {
      SubQuery(word_start);
      return;
    }
    if (any_strip_ && !version_comment_) StripWordRules(word_start);
  }
  void SubQuery(Pos word_start);
  // Runs a nested scan from position `from`; appends its digest when it fits.
  ScanResult NestedScan(Pos from, bool* fitted);
  void OpenParen();
  void CloseParen();
  void InList();
  void ValueList();
  void ArrayRule();
  void CollapseRepeatedGroups();
  void Semicolon();

  // strip.cc
  void SetUpStrip();
  void StripWordRules(Pos word_start);
  void TableIdentifier(Pos ident_start);
  bool InsertMatches() const;
  bool KindOn(bool by_flag, const re2::RE2* re) const;
  void ReplaceSpan(Pos from, Pos to, std::string_view text);
  void StatementEnd(Pos p);
  void CloseTables();

  const Context& ctx_;
  uint8_t* q_;
  Pos n_;
  const bool nested_;
  const int level_;
  Pos limit_ = 0;  // L: no new token starts at or after it
  Pos i_ = 0;
  Pos j_ = 0;
  bool truncated_ = false;
  bool version_comment_ = false;
  bool ended_ = false;       // the scan ends; the closing steps still run
  bool early_exit_ = false;  // the scan ends without the closing steps
  bool stop_ = false;
  bool closed_by_paren_ = false;
  bool columns_overflow_ = false;

  // Groups.
  int depth_ = 0;
  PosList starts_;
  PosList ends_;
  bool closed_ = false;
  bool value_list_closed_ = false;

  // Strip switches, decided at set-up. A kind on by pattern keeps its
  // expression; on by flag, the flag.
  bool any_strip_ = false;
  bool tables_on_ = false;
  bool where_on_ = false;
  bool insert_flag_ = false, select_flag_ = false, update_flag_ = false;
  const re2::RE2* insert_re_ = nullptr;
  const re2::RE2* select_re_ = nullptr;
  const re2::RE2* update_re_ = nullptr;
  // Column state: -1 unset, 0 disabled.
  enum class ActiveList { kNone, kSelect, kUpdate };
  ActiveList active_ = ActiveList::kNone;
  Pos select_pos_ = -1, select_end_ = -1;
  int select_depth_ = 0;
  Pos update_pos_ = -1, update_end_ = -1;
  int update_depth_ = 0;
  bool update_set_seen_ = false;
  Pos insert_pos_ = -1;
  Pos where_start_ = -1, where_end_ = -1;
  // Tables.
  bool select_seen_ = false;
  bool table_expected_ = false;
  Pos table_start_ = -1, table_end_ = -1;
  std::vector<std::string> tables_;
  bool tables_ellipsis_ = false;
};

}  // namespace qx::digest::internal

#endif  // QX_CORE_DIGEST_SCANNER_H_

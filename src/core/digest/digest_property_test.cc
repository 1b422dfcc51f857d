// Properties of the digest over a generated corpus of statements: texts
// that differ only in literal values, whitespace runs or the letter case of
// words outside quotes have the same digest, and no digest is longer than
// its text. Also: concurrent digests of shared statements agree.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/digest/digest.h"
#include "core/digest/pgsql/pgsql.h"

namespace qx::digest {
namespace {

// One statement shape: a list of pieces, each a word (its case may vary), a
// literal of some kind (its value may vary), fixed punctuation, or a blank
// (which may become any whitespace run).
enum class Piece { kWord, kNumber, kFloat, kString, kNumberList, kRows, kBlank, kFixed };
// For the kinds whose text is generated, such as numbers and blanks, text stays empty and is not
// read.
struct Part {
  Piece kind;
  std::string text;  // words and fixed punctuation
};

// A blank piece stands only where the statement already has whitespace. Its presence is part of
// the shape, since "x-5" and "x - 5" have different digests; only its length and bytes may vary.
std::vector<std::vector<Part>> Shapes() {
  // Quoted names and comments are built with f, not w, so their letters stay as written when the
  // case varies.
  auto w = [](const char* t) { return Part{Piece::kWord, t}; };
  auto f = [](const char* t) { return Part{Piece::kFixed, t}; };
  Part b{Piece::kBlank, ""}, num{Piece::kNumber, ""}, flt{Piece::kFloat, ""},
      str{Piece::kString, ""}, list{Piece::kNumberList, ""}, rows{Piece::kRows, ""};
  return {
      // pgbench-like
      {w("UPDATE"),
       b,
       w("pgbench_accounts"),
       b,
       w("SET"),
       b,
       w("abalance"),
       b,
       f("="),
       b,
       w("abalance"),
       b,
       f("+"),
       b,
       num,
       b,
       w("WHERE"),
       b,
       w("aid"),
       b,
       f("="),
       b,
       num,
       f(";")},
      {w("SELECT"), b, w("abalance"), b, w("FROM"), b, w("pgbench_accounts"), b, w("WHERE"), b,
       w("aid"), b, f("="), b, num},
      {w("INSERT"),
       b,
       w("INTO"),
       b,
       w("pgbench_history"),
       b,
       f("("),
       w("tid"),
       f(","),
       b,
       w("bid"),
       f(","),
       b,
       w("mtime"),
       f(")"),
       b,
       w("VALUES"),
       b,
       f("("),
       num,
       f(","),
       b,
       num,
       f(","),
       b,
       w("CURRENT_TIMESTAMP"),
       f(")")},
      // ORM-style
      {f("/* app=web controller=users */"),
       b,
       w("SELECT"),
       b,
       f("\"users\".\"id\""),
       f(","),
       b,
       f("\"users\".\"name\""),
       b,
       w("FROM"),
       b,
       f("\"users\""),
       b,
       w("WHERE"),
       b,
       f("\"users\".\"id\""),
       b,
       w("IN"),
       b,
       f("("),
       list,
       f(")"),
       b,
       w("AND"),
       b,
       w("name"),
       b,
       f("="),
       b,
       str,
       b,
       w("ORDER"),
       b,
       w("BY"),
       b,
       w("id"),
       b,
       w("LIMIT"),
       b,
       num},
      {w("INSERT"), b,       w("INTO"), b,           w("events"),
       b,           f("("),  w("a"),    f(","),      b,
       w("b"),      f(")"),  b,         w("VALUES"), b,
       rows,        b,       w("ON"),   b,           w("CONFLICT"),
       b,           w("DO"), b,         w("NOTHING")},
      {w("SELECT"), b,      f("*"),    b,         w("FROM"), b,       w("t1"),  b,
       w("WHERE"),  b,      w("x"),    b,         w("IN"),   b,       f("("),   w("SELECT"),
       b,           w("y"), b,         w("FROM"), b,         w("t2"), b,        w("WHERE"),
       b,           w("z"), b,         f(">="),   b,         flt,     f(")"),   b,
       w("AND"),    b,      w("flag"), b,         f("="),    b,       w("TRUE")},
      {w("SELECT"), b,       w("ARRAY"),      f("["), list,      f("]"), f(","),         b,
       str,         f("::"), w("text"),       b,      w("FROM"), b,      w("user_ab12"), b,
       w("WHERE"),  b,       w("deleted_at"), b,      w("IS"),   b,      w("NULL")},
  };
}

// Turns a shape into one text. With all three switches off the output is fixed: every number is 1,
// every float 1.5, every string 'x' and every blank one space. Each switch frees one property, so
// a failure can be tied to values, blanks or case.
struct Render {
  // Held by reference, so that the short-lived Render objects of a test continue one random
  // sequence instead of each repeating the same values.
  std::mt19937& rng;
  bool vary_values, vary_blanks, vary_case;

  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
  std::string Number() { return vary_values ? std::to_string(Pick(0, 1000000000)) : "1"; }
  std::string Float() {
    return vary_values ? std::to_string(Pick(0, 9999)) + "." + std::to_string(Pick(0, 99)) : "1.5";
  }
  // Quotes and backslashes are written doubled, so the literal ends at its last quote and nowhere
  // earlier. A value drawn as a'b becomes 'a''b'. The length runs from an empty literal to twelve
  // drawn characters.
  std::string String() {
    if (!vary_values) return "'x'";
    static const char kChars[] = "abcXYZ019 _-'\\";
    std::string s = "'";
    for (int k = Pick(0, 12); k > 0; --k) {
      // sizeof counts the closing NUL, so the last usable index is sizeof - 2.
      char c = kChars[Pick(0, sizeof(kChars) - 2)];
      if (c == '\'')
        s += "''";
      else if (c == '\\')
        s += "\\\\";
      else
        s += c;
    }
    return s + "'";
  }
  // Gives 1 to 31 numbers when values vary, a single 1 otherwise; the digest must not show how
  // many there were.
  std::string Numbers() {
    std::string s = Number();
    for (int k = vary_values ? Pick(0, 30) : 0; k > 0; --k) s += ", " + Number();
    return s;
  }
  // Gives one to six rows when values vary, all of which must fold into the digest of the single
  // base row.
  std::string Rows() {
    std::string s = "(" + Number() + ", " + String() + ")";
    for (int k = vary_values ? Pick(0, 5) : 0; k > 0; --k)
      s += ", (" + Number() + ", " + String() + ")";
    return s;
  }
  std::string Blank() {
    if (!vary_blanks) return " ";
    static const char kSpace[] = " \t\n\r";
    std::string s;
    // At least one byte is drawn, because an empty blank would join the words on both sides and
    // make another statement.
    for (int k = Pick(1, 4); k > 0; --k) s += kSpace[Pick(0, 3)];
    return s;
  }
  // Each letter is switched on its own, which gives mixed forms such as "sElEcT" besides plain
  // upper and lower case.
  std::string Word(const std::string& w) {
    if (!vary_case) return w;
    std::string s = w;
    for (char& c : s) {
      if (Pick(0, 1) == 0)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      else
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
  }

  std::string operator()(const std::vector<Part>& shape) {
    std::string out;
    for (const Part& p : shape) {
      switch (p.kind) {
        case Piece::kWord:
          out += Word(p.text);
          break;
        case Piece::kNumber:
          out += Number();
          break;
        case Piece::kFloat:
          out += Float();
          break;
        case Piece::kString:
          out += String();
          break;
        case Piece::kNumberList:
          out += Numbers();
          break;
        case Piece::kRows:
          out += Rows();
          break;
        case Piece::kBlank:
          out += Blank();
          break;
        case Piece::kFixed:
          out += p.text;
          break;
      }
    }
    return out;
  }
};

// Takes the text by value because digesting overwrites it, and copies the digest out before that
// buffer goes away.
std::string DigestOf(std::string text) { return std::string(pgsql::Digest(text).digest); }

TEST(DigestProperties, InvariantUnderValuesBlanksAndCase) {
  std::mt19937 rng(20261218);
  for (const auto& shape : Shapes()) {
    const std::string base = Render{rng, false, false, false}(shape);
    const std::string want = DigestOf(base);
    // Were the base digest empty, a scanner that returns nothing would pass all the comparisons
    // below.
    ASSERT_FALSE(want.empty());
    for (int round = 0; round < 200; ++round) {
      // Round 0 of each four varies everything; rounds 1, 2 and 3 hold values, blanks and case
      // fixed in turn. The 200 rounds thus give each mix 50 texts per shape.
      const bool v = round % 4 != 1, bl = round % 4 != 2, c = round % 4 != 3;
      const std::string text = Render{rng, v, bl, c}(shape);
      ASSERT_EQ(DigestOf(text), want) << "base: " << base << "\ntext: " << text;
    }
  }
}

// Feeds random strings instead of statements, with an alphabet rich in quotes, comment marks,
// brackets and digits, so that unfinished and oddly nested constructs come up often.
TEST(DigestProperties, NeverLongerThanTheText) {
  std::mt19937 rng(7);
  static const char kAlphabet[] = "SELECTselect from(),;'\"$-/*#.=<>0123456789abcdefxX_[] \t\n\\";
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int k = std::uniform_int_distribution<int>(0, 80)(rng); k > 0; --k) {
      text += kAlphabet[std::uniform_int_distribution<int>(0, sizeof(kAlphabet) - 2)(rng)];
    }
    for (uint32_t flags : {0x14u, 0x2014u, 0x1000u, 0x4014u, 0x2u}) {
      // Each flag set needs its own copy, since the previous digest has overwritten the buffer.
      std::string buf = text;
      DigestResult r = Digest(buf, flags);
      ASSERT_LE(r.digest.size(), text.size()) << flags << " " << text;
      // The digest must also start where the text did, which rules out a result moved to separate
      // storage.
      ASSERT_EQ(r.digest.data(), buf.data());
    }
  }
}

// Runs 8 threads over the same 140 texts (7 shapes, 20 each), 50 rounds per thread, and compares
// with digests computed beforehand on one thread.
TEST(DigestConcurrency, TasksDigestIndependently) {
  std::mt19937 rng(1);
  std::vector<std::string> texts;
  std::vector<std::string> want;
  for (const auto& shape : Shapes()) {
    for (int k = 0; k < 20; ++k) {
      texts.push_back(Render{rng, true, true, true}(shape));
      want.push_back(DigestOf(texts.back()));
    }
  }
  std::vector<std::thread> threads;
  // One slot per thread, allocated before the threads start, so counting needs no lock. Failures
  // are only counted in the threads and checked after the join.
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (size_t k = 0; k < texts.size(); ++k) {
          // The shared texts are only read; the digest is written into this private copy.
          std::string buf = texts[k];
          if (pgsql::Digest(buf).digest != want[k]) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace qx::digest

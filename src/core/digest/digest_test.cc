/*
 * Pins digests, verbs, tags and captured comments for fixed statements, mostly as tables run
 * through one checker, then covers the process-wide settings, deep nesting and the helpers behind
 * the scanner. Expected digests are exact to the byte because query ids are computed from them.
 * Tests that change a process-wide setting belong to the DigestTest fixture, whose teardown puts
 * the settings back.
 */
#include "core/digest/digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/digest/comment.h"
#include "core/digest/delimiters.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/digest/settings.h"
#include "core/digest/verb.h"
#include "core/ident/ident.h"
#include "rt/fmt.h"

namespace qx::digest {
namespace {

constexpr uint32_t kPg = kPgSQL | kAnsiQuotes;

// Restores the process-wide settings that a test changes.
class DigestTest : public ::testing::Test {
 protected:
  // Runs after each test of the fixture, even a failed one. Without it, a strip pattern or
  // delimiter pair set by one test would change the digests expected by the next.
  void TearDown() override {
    SetMaxScanLength(-1);
    ResetDigestCut();
    // An empty pattern with an empty verb list removes the patterns of all statement kinds.
    ASSERT_FALSE(SetColumnStripRegexp("", {}));
    ASSERT_FALSE(TagDelimiters().Set("= "));
  }
  // The output cut can only be raised through its setter; a huge cut is the
  // same as none for these texts.
  static void ResetDigestCut() { SetMaxDigestLength(int64_t{1} << 40); }
};

// One table row. The last three members have defaults, so a row names them only when truncation,
// tags or a scan limit matter; -1 means no limit.
struct Case {
  uint32_t flags;
  std::string text;
  std::string digest;
  std::string verb;
  bool truncated = false;
  std::vector<Tag> tags = {};
  int64_t scan_limit = -1;
};

// Runs each row on a copy of its text, as the digest overwrites its buffer and the original is
// still needed for the failure trace. The scan limit is set anew for each row, so a limited row
// does not affect the one after it.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SetMaxScanLength(c.scan_limit);
    std::string buf = c.text;
    DigestResult r = Digest(buf, c.flags);
    SCOPED_TRACE(rt::Sprintf("flags %#x text %q", c.flags, c.text));
    EXPECT_EQ(r.digest, c.digest);
    EXPECT_EQ(r.verb, c.verb);
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_EQ(r.tags, c.tags);
    // Holds because no table passes kCaptureComments; captured text has its own test below.
    EXPECT_TRUE(r.comment.empty());
  }
  SetMaxScanLength(-1);
}

TEST_F(DigestTest, ScannerAndLiteralRules) {
  // Several rows come in pairs that differ in one detail. The sign goes into the literal in "x =
  // -5" but stays in "x-5". "-- c" starts a comment while "--c" does not. NULL folds after "=" but
  // not after IS. With a scan limit of 10 the word cut at the limit is dropped whole, which leaves
  // "select"; a limit of 0 gives an empty digest that is not marked truncated.
  Check({
      {kPg, "SELECT * FROM users WHERE id = 42 AND name = 'bob'",
       "select * from users where id=? and name=?", "select"},
      {kPg, "  select\t1,\n 2 ", "select ?, ?", "select"},
      {kPg, "x-5", "x-?", "x"},
      {kPg, "x = -5", "x=?", "x"},
      {kPg, "x - 5", "x - ?", "x"},
      {kPg, "1 -5", "? -?", ""},
      {kPg, "SELECT \"MyCol\" FROM t", "select \"mycol\" from t", "select"},
      {kPg, "select col_2019 from tbl1", "select col_? from tbl?", "select"},
      {kPg, "deadbeef1", "?", ""},
      {kPg, "md5abc", "m?", "m"},
      {kPg, "user_ab12cd", "user_?", "user_"},
      {kPg, "USER_AB12CD", "user_?", "user_"},
      {kPg, "a__b1 _c2", "a__? _?", "a__"},
      {kPg, "SELECT \"Pool_ab12\", \"A_B1\"", "select \"pool_?\", \"a_b?\"", "select"},
      {kPg, "SELECT 12.x, 7e, 3_a, 5)", "select ?.x, ?, ?_a, ?)", "select"},
      {kPg, "x IN (1, 2.5, 3e2, 0x1F, 4abc)", "x in (?)", "x"},
      {kPg, "x = NULL", "x=?", "x"},
      {kPg, "x IS NULL", "x is null", "x"},
      {kPg, "WHERE a = TRUE", "where a=?", "where"},
      {kPg, "SELECT untrue", "select un?", "select"},
      {kPg, "true", "true", "true"},
      {kPg, "SELECT $1, $2", "select $?, $?", "select"},
      {kPg, "SELECT 'a' 'b'", "select ?", "select"},
      {kPg, "SELECT 'it''s'", "select ?", "select"},
      {kPg, "SELECT 'it\\'s'", "select ?", "select"},
      {kPg, "SELECT e'x', B'101', X'1F'", "select ?, ?, ?", "select"},
      {kPg, "SELECT $$a$$, $t$b$t$", "select ?, ?", "select"},
      {kPg, "SELECT 1.5e10, .5, 0x1F", "select ?, ?, ?", "select"},
      {kPg, "t.5", "t.?", "t"},
      {kPg, "1abc", "?", ""},
      {kPg, "SELECT a . b", "select a.b", "select"},
      {kPg, "START_REPLICATION SLOT s LOGICAL 0/0", "start_replication slot s logical ?/?",
       "start_replication"},
      {kPg, "START_REPLICATION 0/16B3748 TIMELINE 1", "start_replication ? timeline ?",
       "start_replication"},
      {kPg, "SELECT x FROM t -- c\nWHERE y = 1", "select x from t where y=?", "select"},
      {kPg, "SELECT x --c", "select x --c", "select"},
      {kPg, "SELECT x-- c\nFROM t", "select xfrom t", "select"},
      {kPg, "SELECT x --\nFROM t", "select x from t", "select"},
      {kPg, "SELECT x -- no line feed", "select x", "select"},
      {kPg, "SELECT/*c*/x", "selectx", "selectx"},
      {kPg, "SELECT/*c*/ x", "select x", "select"},
      {kMySQL, "SELECT 1 # c", "select ?", "select"},
      {kMySQL, "SELECT `Col1` FROM t", "select `col?` from t", "select"},
      {kMySQL, "/*!40101 SET NAMES utf8 */", "/*!? set names utf? */", ""},
      {kMySQL, "SELECT \"a\", N'b', _utf8'c'", "select ?, ?, ?", "select"},
      {kCStar | kPg, "SELECT 1 // c\nFROM t", "select ? from t", "select"},
      {kCStar | kPg, "WHERE id = a23e4567-e89b-12d3-a456-426614174000", "where id=?", "where"},
      // An unterminated string or dollar quote runs to the end.
      {kPg, "SELECT 'abc", "select ?", "select"},
      {kPg, "SELECT $x$abc", "select", "select"},
      {kPg, "SELECT $abc", "select ?", "select"},
      // 0xA0 (inside a UTF-8 character here) splits like a blank.
      {kPg,
       "SELECT a\xc2\xa0"
       "FROM t",
       "select a\xc2 from t", "select"},
      {kPg, "SELECT abcdefghij FROM t", "select", "select", true, {}, 10},
      {kPg, "SELECT abcdefghij FROM t", "", "", false, {}, 0},
      {kPg, "", "", ""},
      {kPg, " \t\n ", "", ""},
  });
}

// Texts at the edges of the scanner's fast paths: letter runs longer than
// eight bytes and ending on a digit or '_', literals that end on an 8-byte
// boundary, are doubled, joined, escaped, longer than the first look or
// unterminated, numbers that are not plain integers inside IN lists, folded
// identifiers with hex runs, literal words, dots and tokens at the text's end.
TEST_F(DigestTest, FastPathEdges) {
  // Lengths are chosen around multiples of eight: "12345678" has 8 digits and "ABCDEFGHIJKLMNOP"
  // 16 letters, both ending exactly at the end of the text. The doubled, joined and escaped
  // strings in the first VALUES row must each be read to their true end, or the rest of the row
  // would spill into the digest instead of folding to one "(?)".
  Check({
      {kPg, "SELECT abcdefghijklmnopqrstuvwxyz_ABCDEFGH, Abcdefgh1, ab_cdef12 FROM t",
       "select abcdefghijklmnopqrstuvwxyz_abcdefgh, abcdefgh?, ab_? from t", "select"},
      {kPg, "select a from t where x in (1,2 , 3.5, 4e2, 5abc, 0x1F, -1, 12345678901234567890)",
       "select a from t where x in (?, ?, ?, ?)", "select"},
      {kPg,
       "insert into t values (1, 'it''s', 'a' 'b', 'x\\'y', "
       "'1234567890123456789012345678901234567890123456789'), (2,  'abcdefg', 'abcdefgh', "
       "'abcdefghi')",
       "insert into t values (?)", "insert"},
      {kPg, "insert into t values ( ), (1), (   ,)", "insert into t values (?)", "insert"},
      {kPg, "select x from t where a = 'abcdefghijk", "select x from t where a=?", "select"},
      {kPg, "SELECT \"Tab_Le\".\"Col_1\", \"x_deadbeef1\", \"ABCDEFGHIJ\" FROM \"Tab_Le\"",
       "select \"tab_le\".\"col_?\", \"x_?\", \"abcdefghij\" from \"tab_le\"", "select"},
      {kPg, "select true, untrue, x = null, false, nullable, x=null",
       "select ?, un?, x=?, ?, nullable, x=?", "select"},
      {kPg, "select 123abc, 123.5, 123, t . a, t.b, .5 from t",
       "select ?, ?, ?, t.a, t.b, ? from t", "select"},
      {kPg, "SELECT ABCDEFGHIJKLMNOP", "select abcdefghijklmnop", "select"},
      {kPg, "select 12345678", "select ?", "select"},
  });
}

// Covers the rules that look beyond a single token: folded lists and rows, repeated groups,
// sub-queries, the multi-statement cut and the flags that strip columns, tables and conditions.
TEST_F(DigestTest, StatementShaping) {
  // A few rows by their numbers: four OR groups shrink to two. A second statement becomes "..."
  // and sets truncated, while blanks after a lone ";" do not. "INSERT INTO t SET a = 1" grows from
  // 23 to 27 bytes, so its digest comes from DigestResult::storage. In the last row the limit of
  // 30 falls inside "defgh", which starts at offset 27, so the digest stops after "abc,".
  Check({
      {kPg, "SELECT a FROM t WHERE id IN (1, 2, 3)", "select a from t where id in (?)", "select"},
      {kPg, "x IN ('a', 'b')", "x in (?)", "x"},
      {kPg, "x IN (NULL)", "x in (?)", "x"},
      {kPg, "x IN ($1, $2)", "x in (?)", "x"},
      {kPg, "x IN ( $1 , ($2))", "x in (?)", "x"},
      {kPg, "x IN ()", "x in ()", "x"},
      {kPg, "x IN (a, b)", "x in (ab?)", "x"},
      {kPg, "x IN (SELECT y FROM t WHERE z = 1)", "x in (select y from t where z=?)", "x"},
      {kPg, "x IN (/* app=web */ 1, 2)", "x in (?)", "x", false, {{"app", "web"}}},
      {kPg, "INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')", "insert into t (a, b) values (?)",
       "insert"},
      {kPg, "INSERT INTO t VALUES (1),(2),(3) ON CONFLICT DO NOTHING",
       "insert into t values (?) on conflict do nothing", "insert"},
      {kPg, "INSERT INTO t VALUES ()", "insert into t values ()", "insert"},
      {kPg, "SELECT ARRAY[1,2,3]", "select array[?]", "select"},
      {kPg, "WHERE x = ANY(ARRAY['a','b'])", "where x=any(array[])", "where"},
      {kPg, "SELECT * FROM (SELECT a FROM b WHERE c = 1) x",
       "select * from (select a from b where c=?) x", "select"},
      {kPg, "(SELECT 1)", "(select ?)", "select"},
      {kPg, "WITH x AS (SELECT 1) SELECT * FROM x", "with x as (select ?) select * from x", "with"},
      {kPg, "WHERE (a = 1) OR (a = 2) OR (a = 3) OR (a = 4)", "where (a=?) or (a=?)", "where"},
      {kPg, "SELECT (1), (2), (3)", "select (?), (?)", "select"},
      {kPg, "SELECT (1)(2)(3)", "select (?)", "select"},
      {kPg, "SELECT a) FROM t", "select a) from t", "select"},
      {kPg, "SELECT 1; SELECT 2;", "select ?; select ?", "select"},
      {kPg | kTruncateMultiStmt, "SELECT 1; SELECT 2;", "select ?;...", "select", true},
      {kPg | kTruncateMultiStmt, "SELECT 1;", "select ?", "select"},
      {kPg | kTruncateMultiStmt, "SELECT 1;   ", "select ?", "select"},
      {kPg | kStripSelectColumns, "SELECT a, b, c, d FROM t WHERE x = 1",
       "select <columns> from t where x=?", "select"},
      {kPg | kStripSelectColumns, "SELECT a, b FROM t", "select a, b from t", "select"},
      {kPg | kStripUpdateColumns, "UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4",
       "update t set <columns> where id=?", "update"},
      {kPg | kStripInsertColumns, "INSERT INTO t (a, b) VALUES (1, 2)", "insert into t (...)",
       "insert"},
      {kPg | kStripInsertColumns, "INSERT INTO t SET a = 1", "insert into t set <columns>",
       "insert"},
      {kPg | kStripWhere, "SELECT a FROM t WHERE x = 1 AND y = 2 AND z = 3 ORDER BY a",
       "select a from t where <conditions> order by a", "select"},
      {kPg | kStripSelectTablesAlways,
       "SELECT a FROM users u JOIN orders o ON u.id = o.uid WHERE x = 1",
       "select a from <tables: orders, users> where x=?", "select"},
      // A sub-query that does not fit before the limit keeps its whole words.
      {kPg,
       "SELECT * FROM (SELECT abc, defgh FROM b) x",
       "select * from (select abc,",
       "select",
       true,
       {},
       30},
  });
}

TEST_F(DigestTest, CommentTags) {
  // The rows follow the paths of ReadBlockComment. "my-app" gives "app", because the name is read
  // backwards and stops at the '-'. An empty value skips only its own pair, so "a= b=2" still
  // gives b. An unterminated comment gives none. With stemmed values, abc1 and 1abc become empty
  // and their tags e and f vanish. Repeated names stay separate tags, and a comment in a sub-query
  // adds to the same list as the outer one.
  Check({
      {kPg,
       "/* app=web controller=Users#Show */ SELECT 1",
       "select ?",
       "select",
       false,
       {{"app", "web"}, {"controller", "users_show"}}},
      {kPg,
       "/*qxopts=sampleexplain*/ SELECT 1",
       "select ?",
       "select",
       false,
       {{"qxopts", "sampleexplain"}}},
      {kPg, "/*a=1 =2 b=3*/ SELECT 1", "select ?", "select", false, {{"a", "1"}}},
      {kPg, "/* my-app=x */ x", "x", "x", false, {{"app", "x"}}},
      {kPg, "/*x==y*/ x", "x", "x"},
      {kPg, "/* a= b=2 */ x", "x", "x", false, {{"b", "2"}}},
      {kPg, "/*ab*/ x", "x", "x"},
      {kPg, "/* a=1 a=2 */ x", "x", "x", false, {{"a", "1"}, {"a", "2"}}},
      {kPg,
       "/* v=MyApp-1.2 w=--x y=x-- */ x",
       "x",
       "x",
       false,
       {{"v", "myapp_1_2"}, {"w", "x"}, {"y", "x_"}}},
      {kPg, "SELECT 1 /* x=1", "select ?", "select"},
      {kPg,
       "SELECT (SELECT 1 /* in=sub */) /* out=top */",
       "select (select ?)",
       "select",
       false,
       {{"in", "sub"}, {"out", "top"}}},
      {kPg | kStemTagValues,
       "/* a=user123 b=pool_deadbeef c=ab d=a1 e=abc1 f=1abc g=foo:bar */ x",
       "x",
       "x",
       false,
       {{"a", "user_"}, {"b", "pool_"}, {"c", "ab"}, {"d", "a_"}, {"g", "foo_bar"}}},
      {kPg | kStemTagNames, "/* user123=x */ x", "x", "x", false, {{"user_", "x"}}},
  });
}

TEST_F(DigestTest, CommentCapture) {
  struct {
    std::string text;
    std::string comment;
    std::string digest;
  } cases[] = {
      {"/* app=web */ SELECT 1", "/*  app=web */", "select ?"},
      {"SELECT /*a*/ 1 /*b */", "/* a b */", "select ?"},
      {"SELECT 1 /* open", "/*  open */", "select ?"},
      {"SELECT /**/ 1", "", "select ?"},
      {"SELECT 1", "", "select ?"},
  };
  for (const auto& c : cases) {
    std::string buf = c.text;
    DigestResult r = Digest(buf, kCaptureComments);
    EXPECT_EQ(r.comment, c.comment) << c.text;
    EXPECT_EQ(r.digest, c.digest) << c.text;
  }
}

TEST_F(DigestTest, Delimiters) {
  std::string buf = "/* a:1,b:2 */ x";
  // The two-byte argument applies to this call alone; the setting is still "= ".
  EXPECT_EQ(Digest(buf, kPg, ":,").tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
  // A delimiter argument that is not two bytes leaves the setting in force.
  buf = "/* a:1,b:2 */ x";
  // Three bytes are ignored and "= " applies; the comment has no "=", so no tag is found.
  EXPECT_TRUE(Digest(buf, kPg, ":,;").tags.empty());
  // The same ignored argument now falls back to ":,", which shows that the setting is read at each
  // call.
  ASSERT_FALSE(TagDelimiters().Set(":,"));
  buf = "/* a:1,b:2 */ x";
  EXPECT_EQ(Digest(buf, kPg, ":,;").tags, (std::vector<Tag>{{"a", "1"}, {"b", "2"}}));
}

TEST_F(DigestTest, OutputCutAndScanLimit) {
  // The cut counts bytes of the digest, not words; "select abc" happens to be exactly ten.
  SetMaxDigestLength(10);
  std::string text = "SELECT abc FROM tablename";  // digest of 25 bytes
  std::string buf = text;
  DigestResult r = Digest(buf, kPg);
  // The digest is a view of buf, so it has to be checked before buf is filled again.
  EXPECT_EQ(r.digest, "select abc");
  EXPECT_TRUE(r.truncated);
  buf = text;
  // kNoLimits lifts the output cut, and with it the truncated mark.
  r = pgsql::TweakedDigest(buf, kNoLimits, 0);
  EXPECT_EQ(r.digest, "select abc from tablename");
  EXPECT_FALSE(r.truncated);
  // Zero does not switch the cut off; the earlier value stays.
  SetMaxDigestLength(0);  // ignored
  EXPECT_EQ(MaxDigestLength(), 10);

  SetMaxScanLength(-1);
  // No limit and a limit that is too large both read back as the same ceiling, a little below
  // 2^31.
  EXPECT_EQ(MaxScanLength(), 2147483583);
  SetMaxScanLength(3000000000);
  EXPECT_EQ(MaxScanLength(), 2147483583);
  // For the scan limit, zero is a real value: nothing is scanned. kNoLimits overrides this one
  // too, as the last check shows.
  SetMaxScanLength(0);
  buf = text;
  EXPECT_EQ(Digest(buf, kPg).digest, "");
  buf = text;
  EXPECT_EQ(pgsql::TweakedDigest(buf, kNoLimits, 0).digest, "select abc from tablename");
}

TEST_F(DigestTest, TweakedDigestRemovesQuoting) {
  // Without ansi_quotes a double quote is plain punctuation.
  std::string buf = "SELECT \"A b\" FROM t";
  // The second argument adds flags and the third removes them. The quoted name is then digested
  // like bare words: letters are lowered and "Col1" loses its number.
  DigestResult r = pgsql::TweakedDigest(buf, kNoLimits, kAnsiQuotes);
  EXPECT_EQ(r.digest, "select \"a b\" from t");
  buf = "SELECT \"Col1\" FROM t";
  EXPECT_EQ(pgsql::TweakedDigest(buf, kNoLimits, kAnsiQuotes).digest, "select \"col?\" from t");
  buf = "SELECT \"it's\" FROM t";
  // With double quotes being punctuation, the apostrophe opens a string that never closes, so the
  // rest of the text becomes one "?".
  EXPECT_EQ(pgsql::TweakedDigest(buf, kNoLimits, kAnsiQuotes).digest, "select \"it?");
}

TEST_F(DigestTest, ColumnStripRegexp) {
  // Verbs are handled in order: "delete" fails, yet the pattern for "insert" before it is already
  // in force, as the next digest shows.
  EXPECT_EQ(SetColumnStripRegexp("^insert", {"insert", "delete"}).message(),
            "unsupported verb: delete");
  std::string buf = "INSERT INTO t (a, b) VALUES (1, 2)";
  EXPECT_EQ(pgsql::Digest(buf).digest, "insert into t (...)");
  buf = "INSERT INTO u (a, b) VALUES (1, 2)";
  // Setting a pattern replaces the earlier one for that verb; "into t " does not match the
  // statement on u, which keeps its columns.
  ASSERT_FALSE(SetColumnStripRegexp("into t ", {"insert"}));
  EXPECT_EQ(pgsql::Digest(buf).digest, "insert into u (a, b) values (?)");

  ASSERT_FALSE(SetColumnStripRegexp("from big", {"select"}));
  buf = "SELECT a, b, c, d FROM big";
  EXPECT_EQ(pgsql::Digest(buf).digest, "select <columns> from big");
  buf = "SELECT a, b, c, d FROM small";
  EXPECT_EQ(pgsql::Digest(buf).digest, "select a, b, c, d from small");

  // A pattern that does not compile is reported and also removes the previous one: the statement
  // on "big", stripped above, now keeps its columns.
  rt::Error err = SetColumnStripRegexp("(", {"select"});
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.message().empty());
  buf = "SELECT a, b, c, d FROM big";
  EXPECT_EQ(pgsql::Digest(buf).digest, "select a, b, c, d from big");

  ASSERT_FALSE(SetColumnStripRegexp("", {}));
  buf = "INSERT INTO t (a, b) VALUES (1, 2)";
  EXPECT_EQ(pgsql::Digest(buf).digest, "insert into t (a, b) values (?)");
}

// Nesting far beyond what the scanner follows by nested scans neither
// exhausts the stack nor loses the structure of the text.
TEST_F(DigestTest, DeepInputs) {
  // Builds 5000 nested sub-queries around one SELECT. The checks look at both ends of the digest,
  // where opening and closing parts must still match up.
  std::string sub;
  for (int k = 0; k < 5000; ++k) sub += "SELECT a FROM (";
  sub += "SELECT 1";
  for (int k = 0; k < 5000; ++k) sub += ") x";
  std::string buf = sub;
  DigestResult r = pgsql::Digest(buf);
  EXPECT_TRUE(r.digest.starts_with("select a from (select a from (select a from ("));
  EXPECT_TRUE(r.digest.ends_with(") x) x) x"));
  EXPECT_LE(r.digest.size(), sub.size());

  // Plain parentheses are not collapsed: all 100000 on each side must come back, with only the
  // number replaced.
  std::string parens = "SELECT " + std::string(100000, '(') + "1" + std::string(100000, ')');
  buf = parens;
  r = pgsql::Digest(buf);
  EXPECT_EQ(r.digest, "select " + std::string(100000, '(') + "?" + std::string(100000, ')'));

  std::string statements;
  for (int k = 0; k < 10000; ++k) statements += "SELECT 1;";
  buf = statements;
  // The cut comes after the first statement, however many follow.
  r = Digest(buf, kPg | kTruncateMultiStmt);
  EXPECT_EQ(r.digest, "select ?;...");
  EXPECT_TRUE(r.truncated);
  buf = statements;
  r = pgsql::Digest(buf);
  // Each "SELECT 1;" of nine bytes keeps its length as "select ?;", so 90000 bytes of text give
  // 89999 of digest.
  EXPECT_EQ(r.digest.size(), statements.size() - 1);  // "select ?;" each, the last ';' dropped
}

// Only named bits are printed. 0x1000 has no name and gives an empty string, and with all bits set
// the unnamed ones are passed over in silence.
TEST(DigestFlags, String) {
  EXPECT_EQ(SqlDigestFlags(0x14).String(), "pgsql | ansi_quotes");
  EXPECT_EQ(SqlDigestFlags(0x1000).String(), "");
  EXPECT_EQ(SqlDigestFlags(0x10200).String(),
            "strip_insert_columns | strip_select_tables_ontruncate");
  EXPECT_EQ(SqlDigestFlags(0xffffffff).String(),
            "mysql | pgsql | cstar | ansi_quotes | strip_select_columns | "
            "strip_select_columns_ontruncate | strip_insert_columns | strip_update_columns | "
            "strip_update_columns_ontruncate | strip_select_tables_always | "
            "strip_select_tables_ontruncate | truncate_multi_stmt");
}

// The first three rows are the plain form, where a trailing run of other bytes still leaves one
// '_'. In the stem rows, "a1" and "abc1" are both hex throughout, but only the second has the four
// bytes that make it count as a number. "foo bar" stops at the blank and marks the cut with '_'.
TEST(DigestValue, PlainAndStem) {
  struct {
    std::string in;
    bool stem;
    std::string want;
  } cases[] = {
      {"MyApp-1.2", false, "myapp_1_2"},
      {"--x", false, "x"},
      {"x--", false, "x_"},
      {"user123", true, "user_"},
      {"pool_deadbeef", true, "pool_"},
      {"ab", true, "ab"},
      {"a1", true, "a_"},
      {"abc1", true, ""},
      {"1abc", true, ""},
      {"foo bar", true, "foo_"},
      {"", true, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::DigestValue(c.in, c.stem), c.want) << c.in << " stem " << c.stem;
  }
}

TEST(DigestVerb, Examples) {
  EXPECT_EQ(GetVerb("select ?"), "select");
  EXPECT_EQ(GetVerb("(select ?)"), "select");
  EXPECT_EQ(GetVerb("/*!? */"), "");
  EXPECT_EQ(GetVerb("/*!? */ set names"), "set");
  EXPECT_EQ(GetVerb("/*! x"), "");
  EXPECT_EQ(GetVerb("with x"), "with");
  EXPECT_EQ(GetVerb("select\xc3\xa9"), "");
  EXPECT_EQ(GetVerb("_x"), "");
  EXPECT_EQ(GetVerb("x_y z"), "x_y");
  EXPECT_EQ(GetVerb(" ( "), "");
}

// The query id is the first 8 bytes of the digest's MD5, big-endian.
TEST_F(DigestTest, QueryIDsAreMD5OfTheDigest) {
  // The empty text is included: its id is the hash of zero bytes, not a special value.
  for (const char* text :
       {"SELECT * FROM users WHERE id = 42", "insert into t values (1, 2)", "", "x"}) {
    std::string buf = text;
    DigestResult r = pgsql::Digest(buf);
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(r.digest.data(), r.digest.size(), sum, &len, EVP_md5(), nullptr), 1);
    uint64_t want = 0;
    // Shifting before adding each byte puts sum[0] into the top eight bits.
    for (int k = 0; k < 8; ++k) want = want << 8 | sum[k];
    EXPECT_EQ(ident::IDFromString(r.digest), want) << text;
  }
  std::string buf = "SELECT * FROM users WHERE id = 42";
  // A literal id, because the loop above hashes whatever the digest is and would still pass if the
  // digest itself changed. This check fails when either the digest or the id derivation changes.
  EXPECT_EQ(rt::Sprintf("%016x", ident::IDFromString(pgsql::Digest(buf).digest)),
            "2372fb123b18a108");
}

}  // namespace
}  // namespace qx::digest

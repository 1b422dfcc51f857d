/*
 * Builds SQL texts in memory, either as lists of statements that imitate application traffic or as
 * single long strings that strain a scanner. The list builders each seed their own generator with
 * a constant and draw literals through Num, so one corpus does not depend on whether another was
 * built before it. The single strings use no random numbers: they repeat a fragment until a size
 * bound is reached. The statements are only text to be scanned, so they need not run on a server.
 */
#include "corpus.h"

#include <random>

namespace qx::bench {
namespace {

constexpr size_t k64KiB = 64 * 1024;

std::string Num(std::mt19937& rng) {
  return std::to_string(std::uniform_int_distribution<int>(1, 100000000)(rng));
}

// Adds whole units while head, units and tail together fit in size, so the result stays within
// size unless head and tail alone exceed it. The unit must not be empty, or the loop would not
// end. For RepeatedGroups, 21 bytes of head, 7279 units of 9 bytes and 3 bytes of tail give 65,535
// bytes.
std::string Repeat(const std::string& head, const std::string& unit, const std::string& tail,
                   size_t size) {
  std::string s = head;
  while (s.size() + unit.size() + tail.size() <= size) s += unit;
  return s + tail;
}

}  // namespace

std::vector<std::string> PgbenchCorpus() {
  std::mt19937 rng(1);
  std::vector<std::string> out;
  for (int k = 0; k < 200; ++k) {
    out.push_back("UPDATE pgbench_accounts SET abalance = abalance + " + Num(rng) +
                  " WHERE aid = " + Num(rng) + ";");
    out.push_back("SELECT abalance FROM pgbench_accounts WHERE aid = " + Num(rng) + ";");
    out.push_back("UPDATE pgbench_tellers SET tbalance = tbalance + " + Num(rng) +
                  " WHERE tid = " + Num(rng) + ";");
    out.push_back("UPDATE pgbench_branches SET bbalance = bbalance + " + Num(rng) +
                  " WHERE bid = " + Num(rng) + ";");
    out.push_back("INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (" + Num(rng) +
                  ", " + Num(rng) + ", " + Num(rng) + ", " + Num(rng) + ", CURRENT_TIMESTAMP);");
  }
  return out;
}

std::vector<std::string> OrmCorpus() {
  std::mt19937 rng(2);
  std::vector<std::string> out;
  for (int k = 0; k < 100; ++k) {
    std::string ids = Num(rng);
    int n = std::uniform_int_distribution<int>(20, 300)(rng);
    // Starts at 1 because ids already holds the first number, so the list has exactly n entries,
    // from 20 to 300.
    for (int m = 1; m < n; ++m) ids += ", " + Num(rng);
    out.push_back("/* app=web controller=users action=index request_id=" + Num(rng) +
                  " */ SELECT \"users\".\"id\", \"users\".\"email\", \"users\".\"created_at\" "
                  "FROM \"users\" WHERE \"users\".\"account_id\" = " +
                  Num(rng) + " AND \"users\".\"id\" IN (" + ids +
                  ") AND \"users\".\"deleted_at\" IS NULL ORDER BY \"users\".\"id\" ASC LIMIT " +
                  Num(rng));
  }
  return out;
}

std::vector<std::string> MultiRowInsertCorpus() {
  std::mt19937 rng(3);
  std::vector<std::string> out;
  for (int k = 0; k < 50; ++k) {
    std::string s = "INSERT INTO measurements (sensor_id, taken_at, value, note) VALUES ";
    for (int m = 0; m < 100; ++m) {
      if (m > 0) s += ", ";
      // Built piecewise: GCC 12 misreports overlaps in long concatenations.
      s += "(";
      s += Num(rng);
      s += ", '2026-12-18 20:";
      s += std::to_string(m % 60);
      s += ":00', ";
      s += Num(rng);
      s += ".";
      s += Num(rng);
      s += ", 'reading ";
      s += Num(rng);
      s += "')";
    }
    out.push_back(s + " ON CONFLICT (sensor_id, taken_at) DO NOTHING");
  }
  return out;
}

std::vector<std::string> LongTextCorpus() {
  std::mt19937 rng(4);
  std::vector<std::string> out;
  for (int k = 0; k < 50; ++k) {
    std::string s = "SELECT ";
    // Stops at the first column that brings the text to 8192 bytes or more, so each statement is a
    // little longer than that. The constant 1 appended afterwards follows the last comma and
    // completes the select list.
    for (int c = 0; s.size() < 8192; ++c) {
      s += "coalesce(t.column_" + std::to_string(c) + ", " + Num(rng) + ") AS c" +
           std::to_string(c) + ", ";
    }
    out.push_back(s + "1 FROM t WHERE t.id = " + Num(rng));
  }
  return out;
}

std::string RepeatedGroups() { return Repeat("INSERT INTO t VALUES ", "(1, 'a'),", "(1)", k64KiB); }

std::string DistinctGroups() {
  std::string s = "SELECT * FROM t WHERE (a = 1)";
  // The longest fragment, with c996, has 14 bytes. The last one is added at 65,519 bytes at most,
  // so the text stays below 64 KiB.
  for (int k = 0; s.size() < k64KiB - 16; ++k) s += " OR (c" + std::to_string(k % 997) + " = 1)";
  return s;
}

std::string DeepNesting() {
  std::string s = "SELECT ";
  s += std::string(k64KiB / 2 - 16, '(');
  s += "1";
  s += std::string(k64KiB / 2 - 16, ')');
  return s;
}

std::string DeepSubqueries() {
  std::string s;
  int depth = 0;
  // The opening part has 15 bytes, so the loop runs 2185 times to pass 32,768. The second loop
  // closes exactly as many levels.
  while (s.size() < k64KiB / 2) {
    s += "SELECT a FROM (";
    ++depth;
  }
  s += "SELECT 1";
  for (int k = 0; k < depth; ++k) s += ") x";
  return s;
}

std::string UnterminatedQuote() { return Repeat("SELECT '", "it''s a \\' quote ", "", k64KiB); }

std::string BackslashRuns() {
  // Each unit is 255 backslashes and a quote, 256 bytes in all. Where a backslash escapes, the odd
  // count leaves the last one to escape the quote, so the literal runs on into the next unit.
  return Repeat("SELECT '", std::string(255, '\\') + "'", "'", k64KiB);
}

}  // namespace qx::bench

// Digesting a statement without comments allocates nothing: the digest is
// written over the text, and the scanner's own lists live inline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "core/digest/pgsql/pgsql.h"

namespace {
// Per thread, so allocations made by other threads of the test program do not count.
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

// Replaces the global operator new for the whole test program; the standard array form calls it
// too, so new[] is counted as well.
void* operator new(size_t size) {
  if (counting) ++allocations;
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qx::digest {
namespace {

TEST(DigestAllocations, NoneForCommentFreeTexts) {
  std::string long_select = "SELECT ";
  for (int k = 0; long_select.size() < 8192; ++k) {
    long_select += "coalesce(t.c" + std::to_string(k) + ", " + std::to_string(k * 7) + "), ";
  }
  long_select += "1 FROM t";
  std::string in_list = "SELECT \"users\".\"id\" FROM \"users\" WHERE \"users\".\"id\" IN (1";
  for (int k = 0; k < 500; ++k) in_list += ", " + std::to_string(k);
  in_list += ") AND name = 'x' ORDER BY 1 LIMIT 10";
  std::string rows = "INSERT INTO t (a, b) VALUES (1, 'a')";
  for (int k = 0; k < 200; ++k) rows += ", (" + std::to_string(k) + ", 'b')";

  const std::string texts[] = {
      "UPDATE pgbench_accounts SET abalance = abalance + 4211 WHERE aid = 98712;",
      "INSERT INTO pgbench_history (tid, bid, aid, delta, mtime) VALUES (1, 2, 3, 4, "
      "CURRENT_TIMESTAMP);",
      "SELECT * FROM (SELECT a FROM b WHERE c = 1) x WHERE y IN (SELECT z FROM w)",
      "WHERE (a = 1) OR (a = 2) OR (a = 3) OR (a = 4)",
      "SELECT ARRAY[1,2,3], $1, $$body$$, e'x\\'y'",
      long_select,
      in_list,
      rows,
  };
  for (const std::string& text : texts) {
    // The copy is made before counting starts, because the string's own storage would be counted
    // otherwise.
    std::string buf = text;
    allocations = 0;
    counting = true;
    {
      // The result lives and dies inside the counted region, so its members are covered too.
      DigestResult r = pgsql::Digest(buf);
      ASSERT_FALSE(r.digest.empty());
    }
    // Counting stops before the next check, whose failure message builds strings.
    counting = false;
    EXPECT_EQ(allocations, 0) << text.substr(0, 80);
  }
  // The counter does see the scanner's allocations: tags need storage.
  std::string tagged = "/* application=web-frontend-server */ SELECT 1";
  // Guards against a test that passes because the counter is dead: pushing a tag into the empty
  // vector has to allocate.
  allocations = 0;
  counting = true;
  { DigestResult r = pgsql::Digest(tagged); }
  counting = false;
  EXPECT_GT(allocations, 0);
}

}  // namespace
}  // namespace qx::digest

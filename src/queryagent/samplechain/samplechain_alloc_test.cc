// Judging an event allocates nothing: the chains run for every activity row
// and slow-log event, so their sketches are fixed at creation and the
// filters keep no per-call storage. The same holds for the tag-rate
// detector that sees every comment tag.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "queryagent/filter/record.h"
#include "queryagent/samplechain/samplechain.h"
#include "queryagent/tagrate/tagrate.h"

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
}  // namespace

// All out of line, so that the compiler does not pair the malloc and free
// inside them with the calls outside and warn of a mismatch.
[[gnu::noinline]] void* operator new(size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace qx::samplechain {
namespace {

std::vector<filter::Record> Events() {
  std::vector<filter::Record> events;
  for (int k = 0; k < 200; ++k) {
    filter::Record e;
    e.query_id = 0x9e3779b97f4a7c15ULL * static_cast<uint64_t>(k + 1);
    e.text = "select * from orders where id = $1 /* app=web */";
    e.tags = {{"app", "web"}, {"controller", "orders"}};
    e.duration = std::chrono::milliseconds(k % 7 == 0 ? 2500 : k % 5);
    if (k % 11 == 0) e.error = "deadlock detected";
    if (k % 13 == 0) e.action = "execute";
    if (k % 17 == 0) e.is_cursor_op = true;
    if (k % 19 == 0) e.text = "select secret from vault";
    events.push_back(std::move(e));
  }
  return events;
}

TEST(SampleChainAllocations, NoneToJudgeAnEvent) {
  const pattern::PatternFilter patterns = pattern::New("select", "secret").value();
  filter::FilterChain chain = New(Settings{}, &patterns).value();
  const std::vector<filter::Record> events = Events();
  auto t = std::chrono::system_clock::from_time_t(1766000000);
  for (const filter::Record& e : events) chain.Check(t, e);  // the expressions' first use

  counting = true;
  int checks = 0;
  for (int second = 0; second < 200; ++second) {
    for (const filter::Record& e : events) {
      chain.Check(t + std::chrono::seconds(second), e);
      ++checks;
    }
  }
  counting = false;
  EXPECT_EQ(allocations, 0) << "over " << checks << " checks";
}

TEST(SampleChainAllocations, NoneToAddATag) {
  tagrate::Detector d = tagrate::NewDetector(7500, 60, 10).value();
  const std::vector<std::string> values = {"web", "api", "worker", "cron"};
  allocations = 0;
  counting = true;
  for (uint32_t t = 1766000000; t < 1766000400; ++t) {
    for (const std::string& v : values) d.AddTag("app", v, t);
  }
  counting = false;
  EXPECT_EQ(allocations, 0);
}

}  // namespace
}  // namespace qx::samplechain

#include "prof/prof.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"
#include "rt/task.h"
#include "testbed/child.h"

namespace qx::prof {
namespace {

using namespace std::chrono_literals;

class FakeSender : public ProfileSender {
 public:
  rt::Error SendProfile(uint64_t host, std::string_view agent, std::string_view kind,
                        const std::string& profile) override {
    std::lock_guard<std::mutex> l(mu);
    kinds.emplace_back(kind);
    profiles.push_back(profile);
    (void)host;
    (void)agent;
    return ++count == 1 ? rt::Error::New("503") : rt::Error();
  }
  std::mutex mu;
  std::vector<std::string> kinds, profiles;
  int count = 0;
};

TEST(Profile, BadOptions) {
  FakeSender s;
  struct {
    const char* option;
    const char* err;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/1s/2s", "prof: option 'cpu/1s/2s' isn't type/duration"},
      {"heap/abc", "prof: bad duration in option 'heap/abc': time: invalid duration \"abc\""},
      {"disk/10s", "prof: bad profile type in option 'disk/10s'"},
      {"block/10s", "prof: bad profile type in option 'block/10s'"},
      {"CPU/10s", "prof: bad profile type in option 'CPU/10s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(Profile(s, 1, "a", c.option).message(), c.err);
}

// CPU profiling is process-wide: run it in a child and report what the
// sender got on its standard output.
TEST(Profile, CpuProfilesAreUploadedEachInterval) {
  auto r = testbed::RunInChild([] {
    auto sender = std::make_shared<FakeSender>();
    rt::Go("prof", [sender] { Profile(*sender, 7, "qx-pgsql-metrics", "cpu/300ms"); });
    // Burn some CPU so that the profile has samples.
    auto end = std::chrono::steady_clock::now() + 1s;
    volatile double x = 0;
    while (std::chrono::steady_clock::now() < end) x = x + 1.5;
    std::lock_guard<std::mutex> l(sender->mu);
    std::printf("%zu", sender->profiles.size());
    for (const auto& p : sender->profiles) std::printf(" %zu", p.size());
    std::fflush(stdout);
    std::_Exit(0);
  });
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first upload failed and was logged; the next came one interval later.
  EXPECT_NE(r.err.find("error sending cpu profile: 503"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("will send cpu profile every 300ms"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("sent cpu profile"), std::string::npos) << r.err;
  std::istringstream in(r.out);
  size_t n = 0;
  in >> n;
  EXPECT_GE(n, 2u) << r.out;
  size_t size = 0;
  in >> size;
  EXPECT_GT(size, 0u) << r.out;  // a CPU profile always has its header
}

}  // namespace
}  // namespace qx::prof

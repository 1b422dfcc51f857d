/*
 * Checks the name helpers with tables of inputs and results, then the sample's map: replacement,
 * sharing between copies, and the case without a map.
 */
#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace qx::telemetry {
namespace {

// The literal before "b" is split because b is a hex digit and would otherwise be read as part of
// the \x84 escape. Its two bytes form one run and give a single '_'.
TEST(ScrubTest, ScrubMetricNameComponent) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"Hello World", "hello_world"},
      {"__a", "a"},
      {"a__b", "a_b"},
      {"a-_-b", "a_b"},
      {"abc!", "abc_"},
      {"a?b", "a?b"},
      {"a\xc3\x84"
       "b",
       "a_b"},
      {"\xc3\x84rger", "rger"},
      {"", ""},
      {"DB.Public.T1", "db_public_t1"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(ScrubTest, DigestNumbers) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"abc123def45", "abc?def?"}, {"12", "?"}, {"a1b2c", "a?b?c"}, {"1.5", "?.?"},
      {"no digits", "no digits"},  {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
  // The digits become '?' first, giving "Table_?", and the scrub then only lowers the T.
  EXPECT_EQ(ScrubMetricNameComponent(DigestNumbers("Table_2024")), "table_?");
}

TEST(SampleTest, AddReplacesAndCopiesShareThePoints) {
  Sample s = NewSample();
  s.Host = 42;
  s.Timestamp = 1000;
  s.Add("a.b", 1, kGauge);
  s.Add("a.b", 2, kCount);
  Sample copy = s;
  copy.Add("c", 3, kCounter);
  // Two points, not three: the second "a.b" replaced the first, and "c" arrived through the copy,
  // which shares the map.
  ASSERT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_EQ(s.Points->at("a.b").Value, 2);
  EXPECT_EQ(s.Points->at("a.b").Type, 'c');

  std::vector<Observation> obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  for (const Observation& o : obs) {
    EXPECT_EQ(o.Host, 42u);
    EXPECT_EQ(o.Timestamp, 1000u);
    EXPECT_EQ(o.Value, o.Name == "c" ? 3 : 2) << o.Name;
  }
}

TEST(SampleTest, ObservationsUseTheSpecimenNameAndSurviveNoMap) {
  Sample none;
  EXPECT_EQ(none.GetNumMetrics(), 0u);
  EXPECT_TRUE(none.GetObservations().empty());

  // Writing to the map directly, past Add, lets the key and the specimen's name differ, which
  // shows which of them GetObservations uses.
  Sample s = NewSample();
  (*s.Points)["key"] = Specimen{"real.name", 1.5, kGauge};
  std::vector<Observation> obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].Name, "real.name");

  none.Add("x", 1, kGauge);  // a sample without a map gets one
  EXPECT_EQ(none.GetNumMetrics(), 1u);
}

}  // namespace
}  // namespace qx::telemetry

/*
 * Pins the exact text the JSON writer produces and how forgiving the reader is. Most cases go
 * through Marshal and Unmarshal with plain values or records, while the base64 helpers are called
 * directly. Unmarshal returns an error that tests true when set, so EXPECT_FALSE around it means
 * that reading succeeded.
 */
#include "api_client/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api_client/records.h"

namespace qx::api_client {
namespace {

// Returns an empty string after a failed Marshal, so the caller's comparison fails too instead of
// reading a missing result.
std::string M(const auto& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

TEST(JsonTest, StringsNumbersAndEscapes) {
  EXPECT_EQ(M(std::string("a\"b\\c\n\t\x01<>&")), R"("a\"b\\c\n\t\u0001\u003c\u003e\u0026")");
  EXPECT_EQ(M(std::string("bad\xff utf8 \xe2\x80\xa8 ok \xc3\xa9")),
            R"("bad\ufffd utf8 \u2028 ok é")");
  EXPECT_EQ(M(0.1), "0.1");
  EXPECT_EQ(M(1e21), "1e+21");
  EXPECT_EQ(M(1e20), "100000000000000000000");
  EXPECT_EQ(M(1e-7), "1e-7");
  // Exactly 1e-6 still uses fixed notation, just as 1e21 above is the first power of ten to use an
  // exponent.
  EXPECT_EQ(M(0.000001), "0.000001");
  EXPECT_EQ(M(-2.5), "-2.5");
  EXPECT_EQ(M(0.0), "0");
  EXPECT_EQ(M(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(M(int64_t{-3}), "-3");
  EXPECT_EQ(M(std::map<std::string, std::string>{}), "{}");
  EXPECT_EQ(M(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}), R"({"a":"1","b":"2"})");
  EXPECT_EQ(M(Bytes{"hello"}), R"("aGVsbG8=")");
}

TEST(JsonTest, NaNAndInfinityAreRefused) {
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Event e;
    e.Score = bad;
    auto r = Marshal(e);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("json: unsupported value: ", 0), 0u) << r.error().message();
  }
}

TEST(JsonTest, RawJsonIsCompactedAndValidated) {
  Assert a;
  // 2.50 must keep its last zero, which shows that numbers are copied as text and not parsed and
  // printed again.
  a.Objects.text = "{ \"a\" : [1, 2.50, \"x y<\"] }";
  EXPECT_EQ(M(a), R"({"id":0,"host":0,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,)"
                  R"("suppressed":0,"userSuppressed":0,"condition":"","message":"","severity":"",)"
                  R"("objects":{"a":[1,2.50,"x y\u003c"]}})");
  a.Objects.text = "{bad";
  EXPECT_FALSE(Marshal(a).ok());
}

TEST(JsonTest, Base64RoundTrip) {
  // The lengths cover all three remainders modulo 3. The last input needs an explicit length
  // because it starts with a NUL byte.
  const std::vector<std::string> inputs = {"",     "f",     "fo",     "foo",
                                           "foob", "fooba", "foobar", std::string("\0\xff", 2)};
  for (const std::string& s : inputs) {
    std::string back;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), &back));
    EXPECT_EQ(back, s);
  }
  std::string out;
  EXPECT_FALSE(Base64Decode("abc", &out));
  EXPECT_FALSE(Base64Decode("a=bc", &out));
  EXPECT_FALSE(Base64Decode("ab$c", &out));
}

TEST(JsonTest, ReadingIsLenientAndReportsTheFirstTypeError) {
  HostList list;
  EXPECT_FALSE(
      Unmarshal(R"({"data":[{"id":7,"description":"db one","extra":1}]} trailing)", &list));
  ASSERT_EQ(list.Data.size(), 1u);
  EXPECT_EQ(list.Data[0].ID, 7u);
  EXPECT_EQ(list.Data[0].Description, "db one");

  rt::Error err = Unmarshal(R"({"data":"nope"})", &list);
  EXPECT_EQ(err.message(), "json: cannot unmarshal string into Go struct field data of type array");

  std::map<std::string, std::string> m;
  // The wrong type under b is reported, yet c after it is still read.
  err = Unmarshal(R"({"a":"x","b":5,"c":"z"})", &m);
  EXPECT_TRUE(err);
  EXPECT_EQ(m["a"], "x");
  EXPECT_EQ(m["c"], "z");

  Event e;
  EXPECT_FALSE(Unmarshal(R"({"digest":"18446744073709551615","group":null})", &e));
  EXPECT_EQ(e.Digest, std::numeric_limits<uint64_t>::max());
  // A field sent as text refuses a bare number.
  EXPECT_TRUE(Unmarshal(R"({"digest":5})", &e));
  EXPECT_TRUE(Unmarshal(R"({"host":-1})", &e));
  EXPECT_TRUE(Unmarshal(R"({"host":1.5})", &e));

  EXPECT_EQ(Unmarshal("  ", &m), kEOF);
  EXPECT_EQ(Unmarshal("<html>", &m).message(),
            "invalid character '<' looking for beginning of value");
  EXPECT_EQ(Unmarshal("{\"a\":", &m).message(), "unexpected EOF");
}

}  // namespace
}  // namespace qx::api_client

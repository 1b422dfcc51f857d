/*
 * Pins down both encodings: the binary one byte by byte, by its limits, and by decoding it again
 * with the fake aggregator's Decode, the text one by a table of expected lines. The binary tests
 * rely on the encoder taking a prefix and returning its length, so they advance a span by that
 * count as the sender does. Decode is written separately from the encoder, so a layout error in
 * one shows up as a mismatch.
 */
#include "core/aggregator/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/aggregator/fake_aggregator.h"
#include "rt/panic.h"

namespace qx::aggregator {
namespace {

using telemetry::Observation;

Observation Obs(std::string name, double value, char type, uint64_t host = 7, uint32_t ts = 100) {
  Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = type;
  o.Timestamp = ts;
  return o;
}

// Takes ints so that byte values above 127, such as 0xf0, can be listed without a narrowing error.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(BinaryEncoding, ThreePointsGiveTheExactDatagram) {
  std::vector<Observation> obs = {Obs("a", 1.0, 'g'), Obs("bb", -2.5, 'c'), Obs("ccc", 0, 'd')};
  std::string buf;
  ASSERT_EQ(EncodeObservationsBinbuf(obs, kMaxDatagramSize, &buf), 3u);
  std::string want = Bytes({0, 52, 0, 3,             // length 16+11+12+13, three records
                            0, 0, 0, 0, 0, 0, 0, 7,  // host
                            0, 0, 0, 100});          // timestamp
  // 1.0 is 0x3FF0000000000000 as a double. In the next record -2.5 is 0xC004000000000000, with the
  // sign bit set.
  want += Bytes({0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 'g', 1, 'a'});
  want += Bytes({0xc0, 0x04, 0, 0, 0, 0, 0, 0, 'c', 2, 'b', 'b'});
  want += Bytes({0, 0, 0, 0, 0, 0, 0, 0, 'd', 3, 'c', 'c', 'c'});
  EXPECT_EQ(buf, want);
}

TEST(BinaryEncoding, SplitsIntoDatagramsThatEachCarryTheHeader) {
  std::vector<Observation> obs;
  // Names are 21 bytes for the first ten points and 22 after that, so records take 31 or 32 bytes.
  // The first datagram holds 15 points: 16 + 10 * 31 + 5 * 32 = 486 bytes, and one more would make
  // 518, over 508. The second also holds 15 and the third the last 10.
  for (int i = 0; i < 40; ++i)
    obs.push_back(Obs("pgsql.status.metric_" + std::to_string(i), i, 'g', 9, 555));
  std::string buf;
  std::span<const Observation> rest(obs);
  size_t datagrams = 0;
  std::vector<fake::Point> points;
  while (!rest.empty()) {
    size_t n = EncodeObservationsBinbuf(rest, kMaxDatagramSize, &buf);
    ASSERT_GT(n, 0u);
    ASSERT_LE(buf.size(), kMaxDatagramSize);
    auto d = fake::Decode(buf);
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->host, 9u);
    EXPECT_EQ(d->timestamp, 555u);
    EXPECT_EQ(d->count, n);
    // Full datagrams: one more record would not have fitted.
    if (n < rest.size()) {
      EXPECT_GT(buf.size() + 10 + rest[n].Name.size(), kMaxDatagramSize);
    }
    // Collects the points of all datagrams in order, so the comparison after the loop would show a
    // point lost, repeated or moved at a split.
    points.insert(points.end(), d->points.begin(), d->points.end());
    rest = rest.subspan(n);
    ++datagrams;
  }
  EXPECT_GT(datagrams, 1u);
  ASSERT_EQ(points.size(), obs.size());
  for (size_t i = 0; i < obs.size(); ++i) {
    EXPECT_EQ(points[i].name, obs[i].Name);
    EXPECT_EQ(points[i].value, obs[i].Value);
  }
}

TEST(BinaryEncoding, NamesTheFormatCannotCarryAreNeverEncoded) {
  // Old contents show that the encoder replaces the buffer instead of appending: the size checked
  // below is exactly 16 + 10 + 255 = 281.
  std::string buf = "stale";
  std::vector<Observation> longest = {Obs(std::string(255, 'x'), 1, 'g')};
  EXPECT_EQ(EncodeObservationsBinbuf(longest, kMaxDatagramSize, &buf), 1u);
  EXPECT_EQ(buf.size(), 16u + 10 + 255);

  // 256 bytes would fit the frame, but not the one-byte length field.
  std::vector<Observation> too_long = {Obs(std::string(256, 'x'), 1, 'g')};
  EXPECT_EQ(EncodeObservationsBinbuf(too_long, kMaxFrameSize, &buf), 0u);
  EXPECT_TRUE(buf.empty());

  // The prefix stops before it; the caller skips it and goes on.
  std::vector<Observation> mixed = {Obs("a", 1, 'g'), Obs(std::string(300, 'y'), 2, 'g'),
                                    Obs("b", 3, 'g')};
  EXPECT_EQ(EncodeObservationsBinbuf(mixed, kMaxFrameSize, &buf), 1u);
  // Starting at the 300-byte name gives 0, the signal on which a caller must step over one point
  // to reach "b".
  EXPECT_EQ(EncodeObservationsBinbuf(std::span(mixed).subspan(1), kMaxFrameSize, &buf), 0u);

  // A limit too small for even one record.
  EXPECT_EQ(EncodeObservationsBinbuf(longest, 100, &buf), 0u);
}

TEST(BinaryEncoding, HostZeroStillFillsTheHeader) {
  std::vector<Observation> obs = {Obs("a", 1, 'g', 0, 1)};
  std::string buf;
  ASSERT_EQ(EncodeObservationsBinbuf(obs, kMaxDatagramSize, &buf), 1u);
  // Bytes 4 to 11 are the host field. Unlike the text form, which leaves out a zero host, the
  // binary header has a fixed layout and keeps it.
  EXPECT_EQ(buf.substr(4, 8), std::string(8, '\0'));
}

TEST(TextEncoding, Lines) {
  struct Case {
    Observation o;
    std::string want;
  };
  // Among the cases, 18446744073709551616 is 2^64, one more than a 64-bit integer can hold, so it
  // must be printed from the double itself. The largest 64-bit host id must keep all its digits,
  // and 0.1 + 0.2 needs 17 significant digits to read back to the same double.
  const Case cases[] = {
      {Obs("pgsql.status.txid", 42, 'g', 12), "12 pgsql.status.txid 42 g"},
      {Obs("a.gauge", 0.1, 'g', 0), "a.gauge 0.1 g"},
      {Obs("a.count", 1e21, 'c', 3), "3 a.count 1000000000000000000000 c"},
      {Obs("a.total", 18446744073709551616.0, 'd', 3), "3 a.total 18446744073709551616 d"},
      {Obs("a.timer", 1500, 't', 3), "3 a.timer 1.5us t"},
      {Obs("a.timer", 1, 't', 3), "3 a.timer 0.001us t"},
      {Obs("a.tiny", 1e-7, 'g', 3), "3 a.tiny 0.0000001 g"},
      {Obs("a.sum", 0.1 + 0.2, 'g', 3), "3 a.sum 0.30000000000000004 g"},
      {Obs("a.neg", -1234.5, 'd', 18446744073709551615u), "18446744073709551615 a.neg -1234.5 d"},
      {Obs("a.nan", std::numeric_limits<double>::quiet_NaN(), 'g', 0), "a.nan NaN g"},
      {Obs("a.inf", -std::numeric_limits<double>::infinity(), 'g', 0), "a.inf -Inf g"},
  };
  for (const Case& c : cases) {
    // The marker in front proves that the encoder appends and leaves earlier contents alone.
    std::string buf = "x|";
    EncodeObservation(c.o, &buf);
    EXPECT_EQ(buf, "x|" + c.want);
  }
}

TEST(TextEncoding, UnknownTypeLetterPanics) {
  std::string buf;
  try {
    EncodeObservation(Obs("a", 1, 'x'), &buf);
    // Reached only when nothing was thrown. Without it the test would pass if the letter were
    // accepted.
    FAIL() << "no panic";
  } catch (const rt::Panic& p) {
    EXPECT_EQ(p.value(), "unimplemented typex");
  }
}

}  // namespace
}  // namespace qx::aggregator

/*
 * Checks the gob encoder, decoder and wire primitives against literal bytes, against each other
 * and against streams written by a Go program. Most decoder tests wrap a byte string in
 * BytesReader, whose small pieces force messages to span reads, then pull values out through
 * Decode callbacks. The GoStreams fixture builds and runs the Go generator once and shares its
 * output directory among its tests. Malformed streams are built by hand, and each gets its own
 * Decoder because the first error sticks.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gob/decoder.h"
#include "gob/encoder.h"
#include "rt/fmt.h"
#include "testbed/child.h"

namespace qx::gob {
namespace {

using namespace std::string_literals;

// A reader over fixed bytes, handing them out in pieces of `chunk` bytes so
// that messages straddle reads.
ReadFunc BytesReader(std::string data, size_t chunk = 3) {
  // std::function may copy the closure; the shared position keeps such copies reading on from the
  // same place.
  auto pos = std::make_shared<size_t>(0);
  return [data = std::move(data), pos, chunk](std::span<char> buf) -> rt::Result<size_t> {
    // With all data handed out n is 0, the end-of-stream signal, and stays 0 on later calls.
    size_t n = std::min({buf.size(), data.size() - *pos, chunk});
    std::copy_n(data.data() + *pos, n, buf.data());
    *pos += n;
    return n;
  };
}

// Field numbers follow this order: Type is 0, Name 1 and Value 2. The tests pass these numbers to
// StructWriter.
const StructType kPair{"Pair", {{"Type", kUint}, {"Name", kString}, {"Value", kString}}};

TEST(GobEncoder, WritesWhatGoWrites) {
  Encoder enc;
  StructWriter w;
  w.Uint(0, 1);
  w.String(1, "log_min_duration_statement");
  w.String(2, "100");
  std::string out;
  StructType t = kPair;
  t.name = "MetricAgentData";
  enc.Encode(t, w, &out);
  // The first message has 0x39 = 57 body bytes and opens with id -65: (64 << 1) | 1 = 129, written
  // ff 81. The same id as a positive number is 65 << 1 = 130, or ff 82, and opens the value
  // message of 0x26 = 38 bytes. Each 01 before a field value is the step from the previous field
  // number, starting at -1, and the last 00 ends the struct.
  std::string want =
      "\x39\xff\x81\x03\x01\x01\x0f"
      "MetricAgentData"
      "\x01\xff\x82\x00\x01\x03\x01\x04"
      "Type"
      "\x01\x06\x00\x01\x04"
      "Name"
      "\x01\x0c\x00\x01\x05"
      "Value"
      "\x01\x0c\x00\x00\x00"
      "\x26\xff\x82\x01\x01\x01\x1a"
      "log_min_duration_statement"
      "\x01\x03"
      "100"
      "\x00"s;
  EXPECT_EQ(out, want);

  // The definition goes once per stream; zero fields are left out.
  out.clear();
  // With no fields the body is just the two-byte type id and the terminator, hence the count of 3.
  enc.Encode(t, StructWriter{}, &out);
  EXPECT_EQ(out, "\x03\xff\x82\x00"s);
}

TEST(GobWire, IntegerAndFloatForms) {
  // 127 is the last value to fit in one byte. From 128 on, a negated byte count leads: ff for one
  // byte, fe for two, f8 for eight.
  struct Case {
    uint64_t u;
    std::string want;
  } cases[] = {{0, "\x00"s},
               {127, "\x7f"},
               {128, "\xff\x80"},
               {256, "\xfe\x01\x00"s},
               {UINT64_MAX, "\xf8\xff\xff\xff\xff\xff\xff\xff\xff"}};
  for (const Case& c : cases) {
    std::string out;
    PutUint(&out, c.u);
    EXPECT_EQ(out, c.want) << c.u;
  }
  std::string out;
  // The sign goes to the low bit: -1 becomes 1, 1 becomes 2, and INT64_MIN becomes UINT64_MAX,
  // which fills all eight bytes without overflow.
  PutInt(&out, -1);
  PutInt(&out, 1);
  PutInt(&out, INT64_MIN);
  EXPECT_EQ(out, "\x01\x02\xf8\xff\xff\xff\xff\xff\xff\xff\xff"s);
  out.clear();
  // The bits of 17.0 are 0x4031000000000000; reversed they are 0x3140, so only two bytes are sent.
  PutFloat(&out, 17.0);  // Go's documented example: FE 31 40
  EXPECT_EQ(out, "\xfe\x31\x40");
  EXPECT_EQ(FloatFromWire(0x3140), 17.0);
}

TEST(GobDecoder, ReadsOwnEncoderAcrossSmallReads) {
  Encoder enc;
  std::string bytes;
  for (int i = 0; i < 3; ++i) {
    StructWriter w;
    w.Uint(0, i);
    w.String(2, "v" + std::to_string(i));
    enc.Encode(kPair, w, &bytes);
  }
  // One byte per read makes every count, id and string longer than a byte straddle a read.
  Decoder dec(BytesReader(bytes, 1));
  for (int i = 0; i < 3; ++i) {
    // The encoder omits Type when i is 0, so the callback sets it to 0 first. A 99 left over would
    // mean that the callback never ran.
    uint64_t type = 99;
    std::string value;
    ASSERT_FALSE(dec.Decode([&](Value& v) {
      type = 0;
      v.Struct([&](std::string_view name, Value& f) {
        if (name == "Type") type = f.Uint(255);
        if (name == "Value") value = f.String();
      });
    }));
    EXPECT_EQ(type, static_cast<uint64_t>(i));
    EXPECT_EQ(value, "v" + std::to_string(i));
  }
  EXPECT_EQ(dec.Decode([](Value&) {}), EndOfStream());
  EXPECT_EQ(dec.Decode([](Value&) {}), EndOfStream());  // errors stick
}

// The streams Go's encoder writes (testdata/gobgen.go), made on the fly.
class GoStreams : public ::testing::Test {
 protected:
  // Runs once before the tests of this fixture. A failed build or run reports the program's output
  // and ends the setup early.
  static void SetUpTestSuite() {
    dir_ = new testbed::TempDir();
    std::string out;
    int rc = testbed::BuildGoProgram(std::string(QX_GOB_TESTDATA) + "/gobgen.go", dir_->path(),
                                     "gobgen", &out);
    ASSERT_EQ(rc, 0) << out;
    rc = testbed::RunProgram({dir_->path() + "/gobgen", dir_->path()}, &out);
    ASSERT_EQ(rc, 0) << out;
  }
  static void TearDownTestSuite() { delete dir_; }
  // A file that cannot be opened gives an empty string, which a decoder sees as an immediate clean
  // end.
  static std::string Read(const std::string& name) {
    std::ifstream f(dir_->path() + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Static because the suite-wide setup and teardown have no fixture object to keep it in.
  static testbed::TempDir* dir_;
};
testbed::TempDir* GoStreams::dir_ = nullptr;

struct Inner {
  int64_t a = 0;
  std::string b;
  bool operator==(const Inner&) const = default;
};

// Fields missing from the stream keep their zero values, so an element sent without B compares
// equal to one with an empty B.
Inner ReadInner(Value& v) {
  Inner in;
  v.Struct([&](std::string_view name, Value& f) {
    if (name == "A") in.a = f.Int();
    if (name == "B") in.b = f.String();
  });
  return in;
}

TEST_F(GoStreams, DecodesEveryKindByFieldName) {
  Decoder dec(BytesReader(Read("records.gob"), 7));
  // Counts each field the decoder reports, including those the callback leaves unread, so skipping
  // can be told from absence.
  std::map<std::string, int> seen;
  uint64_t u = 0;
  int64_t i = 0, neg = 0;
  double fl = 0;
  bool b = false;
  std::string s, bs, last;
  std::vector<uint64_t> arr;
  std::vector<Inner> sl;
  Inner p;
  std::map<std::string, std::string> m;
  ASSERT_FALSE(dec.Decode([&](Value& v) {
    v.Struct([&](std::string_view name, Value& f) {
      ++seen[std::string(name)];
      if (name == "U") u = f.Uint();
      if (name == "I") i = f.Int();
      if (name == "Neg") neg = f.Int(INT32_MIN, INT32_MAX);
      if (name == "F") fl = f.Float();
      if (name == "B") b = f.Bool();
      if (name == "S") s = f.String();
      if (name == "Bs") bs = f.Bytes();
      if (name == "Arr") f.List([&](Value& e) { arr.push_back(e.Uint(65535)); });
      if (name == "Sl") f.List([&](Value& e) { sl.push_back(ReadInner(e)); });
      if (name == "P") p = ReadInner(f);
      if (name == "M")
        f.Map([&](Value& k, Value& e) {
          // Read into a local before the element: the key comes first on the wire, and a single
          // statement using both would hide that order.
          std::string key = k.String();
          m[key] = e.Bytes();
        });
      if (name == "Last") last = f.String();
      // "Extra" is not read: it is skipped.
    });
  })) << dec.error().message();
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(neg, INT32_MIN);
  EXPECT_EQ(fl, 2.5);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "héllo");
  EXPECT_EQ(bs, "\x00\x01\xff"s);
  EXPECT_EQ(arr, (std::vector<uint64_t>{7, 0, 65535}));
  EXPECT_EQ(sl, (std::vector<Inner>{{1, "x"}, {}, {-1, ""}}));
  EXPECT_EQ(p, (Inner{42, "p"}));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(last, "end");
  EXPECT_EQ(seen["Extra"], 1);
  EXPECT_EQ(seen["Any"], 0);  // nil interfaces are not sent

  // The all-zero record carries only its array: arrays are always sent.
  std::vector<std::string> fields;
  // No accessor is called here, so the decoder must pass over the array by itself for the next
  // Decode to find the end.
  ASSERT_FALSE(dec.Decode([&](Value& v) {
    v.Struct([&](std::string_view name, Value&) { fields.emplace_back(name); });
  }));
  EXPECT_EQ(fields, std::vector<std::string>{"Arr"});
  EXPECT_EQ(dec.Decode([](Value&) {}), EndOfStream());
}

// The same bytes go to two decoders, since the refusal ends the first one for good. In the second,
// Any is left unread and must be skipped by its exact length, or Last would not come out as
// "after".
TEST_F(GoStreams, ConcreteInterfaceRefusedOrSkipped) {
  std::string bytes = Read("iface.gob");
  Decoder refuse(BytesReader(bytes));
  rt::Error err = refuse.Decode([&](Value& v) {
    v.Struct([&](std::string_view name, Value& f) {
      if (name == "Any") f.NilInterface();
    });
  });
  EXPECT_EQ(err.message(), "gob: name not registered for interface: \"main.Inner\"");

  Decoder skip(BytesReader(bytes));
  std::string last;
  ASSERT_FALSE(skip.Decode([&](Value& v) {
    v.Struct([&](std::string_view name, Value& f) {
      if (name == "Last") last = f.String();
    });
  })) << skip.error().message();
  EXPECT_EQ(last, "after");
}

TEST_F(GoStreams, WrongLocalTypeAndRangeAreErrors) {
  // U holds UINT64_MAX, so a UINT32_MAX limit must fail. The null callback for P relies on List
  // checking the type before it calls anything.
  struct Case {
    std::string field;
    std::function<void(Value&)> read;
    std::string want;
  } cases[] = {
      {"S", [](Value& f) { f.Uint(); },
       "gob: remote type string of field S does not fit local type uint"},
      {"U", [](Value& f) { f.Uint(UINT32_MAX); }, "gob: value for \"U\" out of range"},
      {"I", [](Value& f) { f.Uint(); },
       "gob: remote type int of field I does not fit local type uint"},
      {"P", [](Value& f) { f.List(nullptr); },
       "gob: remote type Inner of field P does not fit local type slice"},
  };
  for (const Case& c : cases) {
    Decoder dec(BytesReader(Read("records.gob")));
    rt::Error err = dec.Decode([&](Value& v) {
      v.Struct([&](std::string_view name, Value& f) {
        if (name == c.field) c.read(f);
      });
    });
    EXPECT_EQ(err.message(), c.want) << c.field;
  }
}

// A message: its length, then the body.
std::string Msg(const std::string& body) {
  std::string out;
  PutUint(&out, body.size());
  return out + body;
}

// Hand-made malformed streams: every one is an error, none a crash.
TEST(GobDecoder, MalformedInputIsAnError) {
  std::string good;
  {
    Encoder enc;
    StructWriter w;
    w.Uint(0, 300);
    w.String(1, "name");
    enc.Encode(kPair, w, &good);
  }
  // The definition of Pair takes 46 bytes, below 128, so its count is the single byte good[0];
  // adding 1 keeps that byte in the slice.
  std::string def = good.substr(0, 1 + static_cast<uint8_t>(good[0]));
  // A struct type N {S []N} holding a slice of itself, for nesting.
  std::string nest =
      Msg("\xff\x81\x03\x01\x01\x01N\x01\xff\x82\x00\x01\x01\x01\x01S\x01\xff\x84\x00\x00\x00"s) +
      Msg("\xff\x83\x02\x01\x01\x02[]\x00\x01\xff\x82\x00\x00"s);
  // The ff 82 selects struct type 65. Each 01 01 then steps to field S and announces one element,
  // going a struct and a slice deeper. The 120 pairs pass the limit of 100, so no terminators are
  // needed.
  std::string deep = "\xff\x82"s;
  for (int i = 0; i < 120; ++i) deep += "\x01\x01"s;
  // The bytes decode by the usual rules: fc 01 00 00 01 is 16777217, one above the 16 MiB limit;
  // ff 90 is id 72; 21 is id -17; f7 claims nine bytes where eight is the most; and a delta of 5
  // from -1 gives field 4, while Pair ends at 2.
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // a prefix of the error text
  } cases[] = {
      {"truncated message", good.substr(0, good.size() - 2), "unexpected EOF"},
      {"truncated count", "\xfe\x01"s, "unexpected EOF"},
      {"empty message", "\x00"s, "gob: empty message"},
      {"bad count byte", "\x80"s, "gob: invalid message length"},
      {"message too big", "\xfc\x01\x00\x00\x01"s, "gob: message of 16777217 bytes exceeds"},
      {"unknown type", "\x03\xff\x90\x00"s, "gob: unknown type id 72"},
      {"reserved type id", "\x02\x21\x00"s, "gob: type definition for reserved id 17"},
      {"duplicate type", def + def, "gob: duplicate type 65 received"},
      {"string longer than message", def + "\x05\xff\x82\x03\x7f\x41"s,
       "gob: string length 127 exceeds"},
      {"field number out of range", def + "\x04\xff\x82\x05\x01"s,
       "gob: field number out of range"},
      {"uint too long", def + "\x0c\xff\x82\x01\xf7\x01\x02\x03\x04\x05\x06\x07\x08\x09"s,
       "gob: encoded unsigned integer out of range"},
      {"singleton with a delta", "\x03\x06\x01\x00"s, "gob: corrupted data"},
      {"definition with two kinds", Msg("\xff\x81\x01\x01\x01\x01X\x00\x00\x01\x00\x00"s),
       "gob: bad definition"},
      {"extra data after definition", Msg(def.substr(1) + "\x07"), "gob: extra data in buffer"},
      {"nesting bomb", nest + Msg(deep), "gob: values nested too deeply"},
  };
  for (const Case& c : cases) {
    Decoder dec(BytesReader(c.bytes));
    rt::Error err;
    // A clean end also stops the loop, but its text "EOF" matches none of the prefixes, so a
    // stream accepted in full still fails the test.
    for (int i = 0; i < 4 && !err; ++i) {
      err = dec.Decode([](Value& v) { v.Skip(); });
    }
    EXPECT_TRUE(err.message().starts_with(c.want)) << c.name << ": " << err.message();
  }
}

// The reader's own error must come back with its text unchanged, without the "gob: " prefix of
// format errors.
TEST(GobDecoder, ReadErrorsPassThrough) {
  Decoder dec(
      [](std::span<char>) -> rt::Result<size_t> { return rt::Error::New("connection reset"); });
  EXPECT_EQ(dec.Decode([](Value&) {}).message(), "connection reset");
}

}  // namespace
}  // namespace qx::gob

// qx-filters: the sample filters, sketches and tag-rate detector, one JSON
// request per input line and one answer line each, for tests and for
// looking at verdicts by hand. A bad line is answered "error: <reason>" and
// the command goes on; it exits 0 at the end of its input. The filters'
// debug lines go to standard error.
//
//   {"op":"result","bits":N}               the verdict's text
//   {"op":"primes","start":S,"count":N}     primes from S, blank-separated
//   {"op":"levels","kind":K,"capacity":C}  level lengths of a sketch kind:
//                                           lastseen32, lastseen32p or set
//   {"op":"crc64","text":T}                 the tag key of T's bytes (hex)
//   {"op":"chain", ...}                     a new activity chain from the
//       optional sample_min_family_time, sample_interval, max_sample_slots,
//       sample_rate_limit, whitelist, blacklist and uniform (every draw)
//   {"op":"event","t":SECONDS, ...}         the chain's verdict on an event:
//       action, query_id, duration_ns, error, warnings, cursor, text,
//       text_empty, tags [[NAME,VALUE],...]
//   {"op":"tagrate","slots","threshold","rate","now"}  a new detector whose
//                                           clock reads now
//   {"op":"tag","t","name","value"}         clock to t, one pair added; the
//                                           rate, high-rate and primed state
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/stats/sketch/lastseen/lastseen.h"
#include "core/stats/sketch/lastseen32/lastseen32.h"
#include "core/stats/sketch/lastseen32p/lastseen32p.h"
#include "core/stats/sketch/set/set.h"
#include "log/log.h"
#include "queryagent/filter/record.h"
#include "queryagent/pattern/pattern.h"
#include "queryagent/samplechain/samplechain.h"
#include "queryagent/tagrate/tagrate.h"
#include "rt/error.h"
#include "rt/fmt.h"

namespace qx {
namespace {

using nlohmann::json;

// Reads the optional key `name` of a request into *out (left alone when
// absent); a value of the wrong type or out of range is an error.
class Fields {
 public:
  explicit Fields(const json& j) : j_(j) {}

  // An absent key returns an empty error and leaves *out untouched, so callers set their default
  // before the call and use it afterwards without asking whether the key was there.
  rt::Error String(const char* name, std::string* out) const {
    const json* v = Find(name);
    if (v == nullptr) return {};
    if (!v->is_string()) return Bad(name, "a string");
    *out = v->get<std::string>();
    return {};
  }
  rt::Error Bool(const char* name, bool* out) const {
    const json* v = Find(name);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return Bad(name, "true or false");
    *out = v->get<bool>();
    return {};
  }
  rt::Error Double(const char* name, double* out) const {
    const json* v = Find(name);
    if (v == nullptr) return {};
    if (!v->is_number()) return Bad(name, "a number");
    *out = v->get<double>();
    return {};
  }
  // An integer within [lo, hi].
  template <typename T>
  rt::Error Int(const char* name, T* out, T lo = std::numeric_limits<T>::min(),
                T hi = std::numeric_limits<T>::max()) const {
    // The parser stores a non-negative whole number as unsigned and a negative one as signed, so
    // each form gets its own branch. The std::cmp_ functions compare by value across signedness; a
    // plain comparison could turn a negative bound into a huge unsigned one. With T = int, lo = 0
    // and hi = 255, the value 255 is stored, while 256 and -1 fall through to the error. So does
    // 5.0, which is parsed as a floating-point number.
    const json* v = Find(name);
    if (v == nullptr) return {};
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (std::cmp_greater_equal(u, lo) && std::cmp_less_equal(u, hi)) {
        *out = static_cast<T>(u);
        return {};
      }
    } else if (v->is_number_integer()) {
      int64_t i = v->get<int64_t>();
      if (std::cmp_greater_equal(i, lo) && std::cmp_less_equal(i, hi)) {
        *out = static_cast<T>(i);
        return {};
      }
    }
    return Bad(name, rt::Sprintf("an integer from %v to %v", lo, hi));
  }

 private:
  // The pointer refers into j_, so it is good only while the parsed request lives. A key present
  // with the value null is still found, and the typed readers then reject it as the wrong type.
  // Keys that nobody looks up are ignored, so a misspelt optional key quietly leaves its default
  // in force.
  const json* Find(const char* name) const {
    auto it = j_.find(name);
    return it == j_.end() ? nullptr : &*it;
  }
  static rt::Error Bad(const char* name, std::string_view want) {
    return rt::Errorf("%q must be %s", name, want);
  }
  // Held by reference: the JSON object must outlive this reader, as it does in Answer, where both
  // are locals.
  const json& j_;
};

// Carries state from one request line to the next: "event" uses the chain left by the last
// successful "chain", and "tag" the detector left by the last successful "tagrate". The other
// operations are static and depend on their own line alone.
class Session {
 public:
  std::string Answer(const std::string& line) {
    // With exceptions turned off, malformed text yields a discarded value instead of a throw, so
    // one bad line cannot end the command.
    json j = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return "error: not a JSON object";
    if (!j.is_object()) return "error: not a JSON object";
    Fields f(j);
    std::string op;
    if (rt::Error err = f.String("op", &op)) return Failed(err);
    std::string out;
    rt::Error err;
    if (op == "result") {
      err = Result(f, &out);
    } else if (op == "primes") {
      err = Primes(f, &out);
    } else if (op == "levels") {
      err = Levels(f, &out);
    } else if (op == "crc64") {
      err = Crc64(f, &out);
    } else if (op == "chain") {
      err = Chain(f, &out);
    } else if (op == "event") {
      err = Event(f, j, &out);
    } else if (op == "tagrate") {
      err = TagRate(f, &out);
    } else if (op == "tag") {
      err = Tag(f, &out);
    } else {
      err = rt::Errorf("unknown op %q", op);
    }
    // An error replaces the whole answer; anything a handler had already put in out is dropped.
    return err ? Failed(err) : out;
  }

 private:
  static std::string Failed(const rt::Error& err) { return "error: " + err.message(); }

  static rt::Error Result(const Fields& f, std::string* out) {
    // -1 marks a missing key. The range passed below starts at 0, so no request can supply that
    // value itself.
    int bits = -1;
    if (rt::Error err = f.Int("bits", &bits, 0, 255)) return err;
    if (bits < 0) return rt::Error::New("\"bits\" is required");
    *out = filter::Result(static_cast<uint8_t>(bits)).String();
    return {};
  }

  static rt::Error Primes(const Fields& f, std::string* out) {
    uint32_t start = 0;
    int count = 0;
    if (rt::Error err = f.Int("start", &start)) return err;
    if (rt::Error err = f.Int("count", &count)) return err;
    for (uint32_t p : lastseen::GetPrimesFrom(start, count)) {
      if (!out->empty()) out->push_back(' ');
      *out += std::to_string(p);
    }
    return {};
  }

  static rt::Error Levels(const Fields& f, std::string* out) {
    std::string kind;
    int64_t capacity = 0;
    if (rt::Error err = f.String("kind", &kind)) return err;
    if (rt::Error err = f.Int("capacity", &capacity)) return err;
    // Starts out as the error, so a kind that matches none of the branches below, including a
    // missing one, falls through to it.
    rt::Result<lastseen::LevelLengths> lengths = rt::Error::New("unknown kind " + rt::Quote(kind));
    if (kind == "lastseen32") {
      lengths = Lengths(lastseen32::NewSketch(capacity));
    } else if (kind == "lastseen32p") {
      lengths = Lengths(lastseen32p::NewSketch(capacity));
    } else if (kind == "set") {
      lengths = Lengths(set::NewSketch(capacity));
    }
    if (!lengths.ok()) return lengths.error();
    for (uint32_t n : *lengths) {
      if (!out->empty()) out->push_back(' ');
      *out += std::to_string(n);
    }
    return {};
  }
  // Lets the three sketch types share one path: a construction error is passed on unchanged, and
  // only a sketch that was built is asked for its lengths.
  template <typename S>
  static rt::Result<lastseen::LevelLengths> Lengths(const rt::Result<S>& sketch) {
    if (!sketch.ok()) return sketch.error();
    return sketch->Lengths();
  }

  static rt::Error Crc64(const Fields& f, std::string* out) {
    std::string text;
    if (rt::Error err = f.String("text", &text)) return err;
    *out = rt::Sprintf("%016x", tagrate::Crc64(text));
    return {};
  }

  rt::Error Chain(const Fields& f, std::string* out) {
    samplechain::Settings s;
    std::string whitelist, blacklist;
    // NaN stands for "not given". JSON has no way to write NaN, so it cannot clash with a
    // requested draw, whereas 0 could.
    double uniform = std::nan("");
    // The braced list runs every read, left to right, before the loop looks at the first result.
    // With several bad keys, the one listed first is reported.
    for (rt::Error err :
         {f.Double("sample_min_family_time", &s.sample_min_family_time),
          f.Double("sample_interval", &s.sample_interval),
          f.Int("max_sample_slots", &s.max_sample_slots),
          f.Int("sample_rate_limit", &s.sample_rate_limit), f.String("whitelist", &whitelist),
          f.String("blacklist", &blacklist), f.Double("uniform", &uniform)}) {
      if (err) return err;
    }
    auto patterns = pattern::New(whitelist, blacklist);
    if (!patterns.ok()) return patterns.error();
    probability::Uniform draw;
    // Without the key, draw stays an empty function. The value is captured by copy because the
    // chain lives on after this call returns.
    if (!std::isnan(uniform)) draw = [uniform] { return uniform; };
    auto chain = samplechain::New(s, &*patterns, std::move(draw));
    if (!chain.ok()) return chain.error();
    // Reached only after every step succeeded, so a rejected "chain" request leaves the earlier
    // chain in use.
    chain_ = std::move(chain).value();
    *out = "ok";
    return {};
  }

  rt::Error Event(const Fields& f, const json& j, std::string* out) {
    if (!chain_) return rt::Error::New("no chain yet");
    filter::Record e;
    double t = 0;
    int64_t duration_ns = 0;
    for (rt::Error err :
         {f.Double("t", &t), f.String("action", &e.action), f.Int("query_id", &e.query_id),
          f.Int("duration_ns", &duration_ns), f.String("error", &e.error),
          f.Int("warnings", &e.warnings), f.Bool("cursor", &e.is_cursor_op),
          f.String("text", &e.text), f.Bool("text_empty", &e.text_is_empty)}) {
      if (err) return err;
    }
    // The limit is on magnitude: -5 passes, 1e10 itself does not. Written as a negated "less
    // than", the test would also turn away NaN, for which every such comparison is false.
    if (!(std::fabs(t) < 1e10)) return rt::Error::New("\"t\" must be a number of seconds");
    e.duration = rt::Duration(duration_ns);
    // Read from the raw JSON because Fields has no reader for lists. Pairs keep their order and
    // repeats are kept too. One malformed pair rejects the whole event before the chain sees it.
    if (auto tags = j.find("tags"); tags != j.end()) {
      if (!tags->is_array()) return rt::Error::New("\"tags\" must be a list of [NAME, VALUE]");
      for (const json& tag : *tags) {
        if (!tag.is_array() || tag.size() != 2 || !tag[0].is_string() || !tag[1].is_string()) {
          return rt::Error::New("\"tags\" must be a list of [NAME, VALUE]");
        }
        e.tags.push_back({tag[0].get<std::string>(), tag[1].get<std::string>()});
      }
    }
    // t counts seconds from the time point's epoch, fractions allowed. The same instant serves as
    // the record's timestamp and as the time passed to Check.
    e.timestamp = ts::TimePoint(
        std::chrono::duration_cast<ts::TimePoint::duration>(std::chrono::duration<double>(t)));
    *out = chain_->Check(e.timestamp, e).String();
    return {};
  }

  rt::Error TagRate(const Fields& f, std::string* out) {
    int64_t slots = 7500;
    uint32_t threshold = 60;
    double rate = 10;
    int64_t now = 0;
    for (rt::Error err : {f.Int("slots", &slots), f.Int("threshold", &threshold),
                          f.Double("rate", &rate), f.Int("now", &now)}) {
      if (err) return err;
    }
    // Set ahead of construction, so the clock already reads the requested time if the detector
    // consults it while being built.
    now_ = now;
    // The clock captures this and reads now_ at each call, which is how later "tag" requests move
    // it. The session must therefore stay at the same address while the detector exists.
    auto d = tagrate::NewDetector(slots, threshold, rate, [this] { return now_; });
    if (!d.ok()) return d.error();
    tags_ = std::move(d).value();
    *out = "ok";
    return {};
  }

  rt::Error Tag(const Fields& f, std::string* out) {
    if (!tags_) return rt::Error::New("no tagrate detector yet");
    uint32_t t = 0;
    std::string name, value;
    for (rt::Error err : {f.Int("t", &t), f.String("name", &name), f.String("value", &value)}) {
      if (err) return err;
    }
    // The clock moves before the pair is added, so the detector's clock and the time given to
    // AddTag agree. Nothing here requires t to grow from one request to the next, and a missing t
    // means 0.
    now_ = t;
    tags_->AddTag(name, value, t);
    *out = rt::Sprintf("rate=%s high=%v primed=%v", rt::FormatFloatShortest(tags_->RealRate()),
                       tags_->HighRate(), tags_->Primed());
    return {};
  }

  // Both stay empty until their creating request first succeeds; Event and Tag check for that
  // before use.
  std::optional<filter::FilterChain> chain_;
  std::optional<tagrate::Detector> tags_;
  // The detector's clock in whole units of the request's "now" and "t"; it changes only through
  // requests, so results do not depend on real time.
  int64_t now_ = 0;
};

}  // namespace
}  // namespace qx

int main() {
  qx::log::SetLevel(6);
  // Must come before any input or output on the standard streams. From here on, std::cout has its
  // own buffer, so mixing in C stdio output could change the order of lines.
  std::ios::sync_with_stdio(false);
  qx::Session session;
  std::string line;
  // An empty line is not skipped: it fails to parse and gets an error answer, which keeps answers
  // matched one to one with input lines. A last line without a newline is still handled.
  while (std::getline(std::cin, line)) {
    std::cout << session.Answer(line) << '\n';
    // Sends each answer out at once, so a driver that waits for it before writing the next request
    // is not held up by buffering.
    std::cout.flush();
  }
  return 0;
}

/*
 * Turns gob values into QuerySample records, one per Decode call. QuerySampleDecoder pulls bytes
 * from its connection on demand and passes each decoded value to DecodeQuerySample, which copies
 * the fields whose names it knows into the sample. Nested rule results and explain errors go
 * through their own small helpers in the same way.
 */
#include "common/query_sample_gob.h"

#include <string_view>
#include <utility>

#include "rt/fmt.h"

namespace qx::common {
namespace {

using api_client::ExplainError;
using api_client::QuerySample;
using api_client::RuleResult;

RuleResult DecodeRuleResult(gob::Value& v) {
  RuleResult r;
  v.Struct([&](std::string_view name, gob::Value& f) {
    if (name == "Id") r.Id = f.String();
    if (name == "Message") r.Message = f.String();
  });
  return r;
}

ExplainError DecodeExplainError(gob::Value& v) {
  ExplainError e;
  v.Struct([&](std::string_view name, gob::Value& f) {
    if (name == "Code") e.Code = f.Int();
    if (name == "CodeStr") e.CodeStr = f.String();
    if (name == "Message") e.Message = f.String();
  });
  return e;
}

}  // namespace

void DecodeQuerySample(gob::Value& v, QuerySample* s) {
  v.Struct([&](std::string_view name, gob::Value& f) {
    if (name == "Query") {
      s->Query = f.Uint();
    } else if (name == "Database") {
      s->Database = f.String();
    } else if (name == "User") {
      s->User = f.String();
    } else if (name == "Origin") {
      s->Origin = f.String();
    } else if (name == "ApplicationName") {
      s->ApplicationName = f.String();
    } else if (name == "Host") {
      s->Host = f.Uint();
    } else if (name == "Ts") {
      s->Ts = static_cast<uint32_t>(f.Uint(UINT32_MAX));
    } else if (name == "Latency") {
      s->Latency = f.Float();
    } else if (name == "Text") {
      s->Text = f.Bytes();
    } else if (name == "Truncated") {
      s->Truncated = f.Bool();
    } else if (name == "SampleError") {
      s->SampleError = f.String();
    } else if (name == "SampleWarnings") {
      s->SampleWarnings = static_cast<uint32_t>(f.Uint(UINT32_MAX));
    } else if (name == "Plan") {
      f.NilInterface();
    } else if (name == "FailedRules") {
      // Created before the elements are read, so a list that arrives empty still leaves a present,
      // empty vector, distinct from no list at all.
      s->FailedRules.emplace();
      f.List([&](gob::Value& e) { s->FailedRules->push_back(DecodeRuleResult(e)); });
    } else if (name == "ExplainError") {
      s->ExplainError = DecodeExplainError(f);
    } else if (name == "ConnectionId") {
      s->ConnectionId = f.String();
    } else if (name == "Internal") {
      f.Map([&](gob::Value& k, gob::Value& e) {
        // Read in its own statement: an assignment evaluates its right side first, which would
        // otherwise take the value before the key.
        std::string key = k.String();
        s->Internal[std::move(key)] = e.Bytes();
      });
    } else if (name == "TextEmptyReason") {
      s->TextEmptyReason = f.String();
    }
  });
}

// The read callback holds a bare pointer, taken from conn_ because conn has been moved from by
// then. conn_ is declared before dec_, so it is initialised first and outlives the decoder.
QuerySampleDecoder::QuerySampleDecoder(std::shared_ptr<Conn> conn)
    : conn_(std::move(conn)),
      dec_([c = conn_.get()](std::span<char> buf) { return c->Read(buf); }) {}

// The sample is reset first because gob leaves zero-valued fields out of the stream; a reused *out
// would otherwise keep values from the previous record.
rt::Error QuerySampleDecoder::Decode(QuerySample* out) {
  *out = QuerySample{};
  return dec_.Decode([&](gob::Value& v) { DecodeQuerySample(v, out); });
}

}  // namespace qx::common

// Query samples from the query-capture agent: the peer-to-agent stream of
// the local link, gob records of type QuerySample.
//
// Fields are matched by name; fields this agent does not know are skipped.
// A Plan holding a concrete value is refused ("gob: name not registered for
// interface: ..."): no plan types are registered. Any decoding error, like
// the end of the stream, ends the connection's stream for good.
#ifndef QX_COMMON_QUERY_SAMPLE_GOB_H_
#define QX_COMMON_QUERY_SAMPLE_GOB_H_

#include <memory>

#include "api_client/records.h"
#include "common/link_socket.h"
#include "gob/decoder.h"
#include "rt/error.h"

namespace qx::common {

// Reads one QuerySample value into *out.
void DecodeQuerySample(gob::Value& v, api_client::QuerySample* out);

class QuerySampleDecoder {
 public:
  explicit QuerySampleDecoder(std::shared_ptr<Conn> conn);

  // The next sample; gob::EndOfStream() once the peer has ended the stream
  // between records.
  rt::Error Decode(api_client::QuerySample* out);

 private:
  std::shared_ptr<Conn> conn_;
  gob::Decoder dec_;
};

}  // namespace qx::common

#endif  // QX_COMMON_QUERY_SAMPLE_GOB_H_

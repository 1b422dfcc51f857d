// The request path shared by the backend client and the query-sample
// gateway client: JSON body, gzip, fixed headers, one exchange, status
// check, decoding of the answer, and the unexpected-payload warning.
//
// MakeRequest never retries and never panics; every failure is the returned
// error. The answer is decoded even when the status is an error, so a JSON
// error body still fills the target. A Core is configured during start-up
// and then only read, except for its statistics, which have their own lock;
// any number of tasks may send through one Core at once.
#ifndef QX_API_CLIENT_TRANSPORT_H_
#define QX_API_CLIENT_TRANSPORT_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api_client/json.h"
#include "rt/error.h"
#include "xnet/http.h"

namespace qx::api_client {

// Where warnings about answers go; takes the already formatted message.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(const std::string& message) = 0;
};

// Forwards to the process-wide logger at WARN.
std::shared_ptr<Logger> ProcessLogger();

// One HTTP answer; its body has already been read and closed.
struct ApiResponse {
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  xnet::Header Header;
};

// The result of one operation.
struct Reply {
  std::optional<ApiResponse> response;  // absent when no answer arrived
  rt::Error error;
};

// A request body: bytes, their content type and whether to gzip them.
struct Stream {
  std::string data;
  std::string content_type;
  bool gzip_it = false;
};

// Compact JSON of v as an "application/json" stream to be gzipped.
template <typename T>
rt::Result<Stream> StreamJSON(const T& v) {
  auto text = Marshal(v);
  if (!text.ok()) return text.error();
  return Stream{std::move(*text), "application/json", true};
}

// Traffic of one client: requests handed to the HTTP layer and compressed
// body bytes by the first segment of the request path.
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_path;
};

// Decodes an answer body into the caller's target.
using Decoder = std::function<rt::Error(std::string_view body)>;

template <typename T>
Decoder DecodeInto(T* target) {
  return [target](std::string_view body) { return Unmarshal(body, target); };
}

struct Core {
  xnet::Client http;
  std::map<std::string, std::string> headers;
  bool gzip_enabled = true;
  int compression_level = -1;  // the compressor's default
  bool read_only = false;
  std::shared_ptr<Logger> log;
  std::function<std::string()> base_url;  // read for every request
  std::string version;                    // "v2"
  // The backend's status error names the bytes sent; the gateway's does not.
  bool status_error_with_bytes = true;
  bool count_stats = true;

  mutable std::mutex stats_mu;
  Stats stats;
};

// The fixed header fields of every request of the backend and the gateway
// clients: JSON, no caching, the bearer token and the client's user agent.
std::map<std::string, std::string> FixedHeaders(std::string_view token,
                                                std::string_view user_agent);

// "" without parameters, else "?" and the escaped pairs sorted by name.
std::string BuildQueryString(const std::map<std::string, std::string>& params);

// Sends one request; `body` has been prepared by StreamJSON. `decode` may be
// empty (no answer expected).
Reply MakeRequest(Core& core, std::string_view method, std::string_view path,
                  const std::map<std::string, std::string>& params, const Stream& body,
                  const Decoder& decode);

// The same for any JSON-writable body; a body that cannot be written fails
// before anything is sent or counted.
template <typename T>
Reply MakeJSONRequest(Core& core, std::string_view method, std::string_view path,
                      const std::map<std::string, std::string>& params, const T& body,
                      const Decoder& decode) {
  if (core.read_only && method != "GET" && method != "HEAD") {
    return MakeRequest(core, method, path, params, Stream{}, decode);
  }
  auto stream = StreamJSON(body);
  if (!stream.ok()) return Reply{std::nullopt, stream.error()};
  return MakeRequest(core, method, path, params, *stream, decode);
}

}  // namespace qx::api_client

#endif  // QX_API_CLIENT_TRANSPORT_H_

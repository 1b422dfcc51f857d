/*
 * Carries one request from method, path and body to a Reply: compress, build the URL, add headers,
 * exchange, check the status, decode, count, and perhaps warn. The first error found is the one
 * reported, so a later decoding error never hides a failed exchange or a bad status. Early
 * returns, taken before the exchange, leave the statistics untouched, while a failed exchange is
 * still counted. The statistics are the one part of the Core written here, under their own lock.
 */
#include "api_client/transport.h"

#include "log/log.h"
#include "rt/fmt.h"
#include "xnet/gzip.h"
#include "xnet/url.h"

namespace qx::api_client {
namespace {

class ProcessLog : public Logger {
 public:
  void Warnf(const std::string& message) override { log::Warn(message); }
};

// The statistics key of a path: its first segment, or "_".
std::string StatsKey(std::string_view path) {
  // "/hosts/7/tags" and "/hosts?next=/a" both give "hosts": the cut at '/' comes first, then the
  // one at '?'. "/", "//x" and a path without a leading slash give "_".
  if (path.size() <= 1 || path.front() != '/') return "_";
  std::string_view rest = path.substr(1);
  std::string_view first = rest.substr(0, rest.find('/'));
  first = first.substr(0, first.find('?'));
  return first.empty() ? "_" : std::string(first);
}

// Up to 50 bytes of an answer, non-printable bytes as '.'.
std::string Preview(std::string_view body) {
  std::string out(body.substr(0, 50));
  for (char& c : out) {
    // Works whether char is signed or not: a byte of 0x80 or more is either negative, thus below
    // 0x20, or above 0x7e. A multi-byte character turns into several dots.
    if (c < 0x20 || c > 0x7e) c = '.';
  }
  return out;
}

}  // namespace

std::shared_ptr<Logger> ProcessLogger() { return std::make_shared<ProcessLog>(); }

std::map<std::string, std::string> FixedHeaders(std::string_view token,
                                                std::string_view user_agent) {
  return {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", rt::Sprintf("Bearer %s", token)},
      {"User-Agent", std::string(user_agent)},
  };
}

std::string BuildQueryString(const std::map<std::string, std::string>& params) {
  if (params.empty()) return "";
  std::string out = "?";
  for (const auto& [k, v] : params) {
    // A size above 1 means a pair already follows the '?': {a=1, b=2} gives "?a=1&b=2".
    if (out.size() > 1) out += '&';
    out += xnet::QueryEscape(k) + "=" + xnet::QueryEscape(v);
  }
  return out;
}

Reply MakeRequest(Core& core, std::string_view method, std::string_view path,
                  const std::map<std::string, std::string>& params, const Stream& body,
                  const Decoder& decode) {
  // The made-up 200 has no body, so decode is not run and its target stays as the caller left it.
  if (core.read_only && method != "GET" && method != "HEAD") {
    // Dry run: nothing leaves the process and nothing is counted.
    return Reply{ApiResponse{"200 OK", 200, {}}, rt::Error()};
  }
  xnet::Request req;
  req.method = std::string(method);
  std::string content_type = body.content_type;
  std::string encoding;
  if (core.gzip_enabled && body.gzip_it) {
    auto gz = xnet::Gzip(body.data, core.compression_level);
    if (!gz.ok()) return Reply{std::nullopt, gz.error()};
    req.body = std::move(*gz);
    encoding = "gzip";
  } else {
    req.body = body.data;
  }
  // Taken after compression, so both the error text and the statistics give the size as sent
  // rather than the length of the JSON.
  uint64_t counted = req.body.size();
  req.url = rt::Sprintf("%s/%s%s%s", core.base_url ? core.base_url() : "", core.version, path,
                        BuildQueryString(params));
  // A path with a query string of its own keeps it; the parameters follow.
  if (!params.empty() && path.find('?') != std::string_view::npos) {
    // Dropping the leading '?' lets the pairs join the existing query: "/x?version=1" with {a=1}
    // becomes "/x?version=1&a=1".
    std::string qs = BuildQueryString(params);
    req.url = rt::Sprintf("%s/%s%s&%s", core.base_url ? core.base_url() : "", core.version, path,
                          qs.substr(1));
  }
  if (rt::Error err = xnet::ValidateRequest(req)) return Reply{std::nullopt, err};
  for (const auto& [k, v] : core.headers) req.header.Add(k, v);
  req.header.Add("Content-Type", content_type);
  if (!encoding.empty()) req.header.Add("Content-Encoding", encoding);

  xnet::Exchange ex = xnet::Do(core.http, req);
  Reply reply;
  reply.error = ex.error;
  if (ex.response) {
    reply.response =
        ApiResponse{ex.response->status, ex.response->status_code, ex.response->header};
  }
  // The response stays in the reply beside the error, so a caller can still read the status code
  // and header of, say, a 404.
  if (!reply.error && ex.response && ex.response->status_code > 299) {
    reply.error =
        core.status_error_with_bytes
            ? rt::Errorf("HTTP Status Code: %s [sending %d bytes]", ex.response->status, counted)
            : rt::Error::New("HTTP Status Code: " + ex.response->status);
  }
  bool decoded = false;
  if (ex.response && decode && method != "HEAD") {
    // Records that decoding was attempted, not that it succeeded.
    decoded = true;
    const xnet::Response& r = *ex.response;
    rt::Error derr;
    if (r.body_closed) {
      derr = rt::Error::New("http: read on closed response body");
    } else if (r.body_error) {
      // A compressed answer without any content ends like an empty one.
      derr = r.body_error.message() == "EOF" ? kEOF : r.body_error;
    } else {
      derr = decode(r.body);
    }
    // An empty answer is no error unless it announced content.
    if (derr == kEOF && (r.content_length == 0 || r.content_length == -1)) derr = rt::Error();
    if (!reply.error) reply.error = derr;
  }
  if (core.count_stats) {
    std::lock_guard<std::mutex> l(core.stats_mu);
    ++core.stats.requests;
    // Keeps a request without a body from creating a zero entry for its path.
    if (counted != 0) {
      core.stats.bytes += counted;
      core.stats.bytes_by_path[StatsKey(path)] += counted;
    }
  }
  // Warns just for a full success whose body nobody decoded; a failure already has its error to
  // explain it.
  if (ex.response && !reply.error && !decoded && core.log && !ex.response->body_error &&
      !ex.response->body.empty()) {
    const std::string& b = ex.response->body;
    core.log->Warnf(
        rt::Sprintf("%s %s unexpected payload[%d] %q", method, path, b.size(), Preview(b)));
  }
  return reply;
}

}  // namespace qx::api_client

// Client of a site's query-sample gateway: a service of the site's own that
// keeps the texts and plans of sampled queries, so that only its hashes
// reach the backend.
//
// It repeats the backend client's request path (gzip JSON bodies, fixed
// headers, no redirects, answers decoded even after a status error) with
// its own base URL and version ("v1"), a status error without the byte
// count, no traffic statistics, and no dry run: samples reach the gateway
// whatever the agent's dry-run setting. The HTTP client is a copy of the
// process-wide default client taken when the gateway client is made, so
// make it after the network set-up. Safe to share between tasks once made.
#ifndef QX_SECURITY_GATEWAY_CLIENT_CLIENT_H_
#define QX_SECURITY_GATEWAY_CLIENT_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/json.h"
#include "api_client/services.h"
#include "api_client/transport.h"

namespace qx::client {

inline constexpr std::string_view kAPIVersion = "v1";
inline constexpr std::string_view kClientVersion = "v0.1";
inline constexpr std::string_view kDefaultBaseURL = "https://127.0.0.1:1237";

// The gateway's base URL (option security-gateway); set before NewClient.
void SetBaseURL(std::string url);
std::string BaseURL();

// JSON text written into a record as that value (compacted); empty text is
// written as null.
using RawJsonString = api_client::RawJSON;
using SampleID = std::string;
using ApiResponse = api_client::ApiResponse;
using Logger = api_client::Logger;

// One sample as the gateway keeps it.
struct QuerySample {
  std::string Text;
  RawJsonString Plan;
  std::string PlanErrMsg;
  std::string QxSgID;  // the agent never sets it

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("text", s.Text);
    v("plan", s.Plan);
    v("planErrMsg", s.PlanErrMsg);
    v("qxsgId", s.QxSgID, api_client::kOmitEmpty);
  }
};

struct SaveSamplesResponse {
  std::vector<SampleID> SampleIds;  // one hash per sample, in the order sent
  int64_t Known = 0;
  int64_t Queued = 0;
  int64_t Overload = 0;

  using JsonRecord = void;
  template <typename S, typename V>
  static void Fields(S& s, V& v) {
    v("hashes", s.SampleIds);
    v("known", s.Known);
    v("queued", s.Queued);
    v("overload", s.Overload);
  }
};

class Client;

struct QueriesService {
  Client* client;
  // POST /queries/samples. The hashes come back as the gateway sent them;
  // checking their count is the caller's task.
  api_client::ReplyWith<SaveSamplesResponse> SaveSamples(const std::vector<QuerySample>& samples);
};

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static std::shared_ptr<Client> NewClient(std::string token);

  void SetReadOnly(bool on) { core_.read_only = on; }
  void SetLogger(std::shared_ptr<Logger> log) { core_.log = std::move(log); }

  QueriesService Queries{this};
  api_client::Core& core() { return core_; }

 private:
  explicit Client(std::string token);
  api_client::Core core_;
};

}  // namespace qx::client

#endif  // QX_SECURITY_GATEWAY_CLIENT_CLIENT_H_

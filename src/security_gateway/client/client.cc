/*
 * Builds a gateway client by filling its request core with an HTTP client, headers and settings,
 * and posts query samples through that core. The base URL is process-wide and guarded by a mutex;
 * the core is given the BaseURL function rather than a string.
 */
#include "security_gateway/client/client.h"

#include <mutex>

#include "rt/fmt.h"
#include "xnet/http.h"

namespace qx::client {
namespace {

std::mutex mu;
std::string& BaseURLSlot() {
  // Not deleted, so tasks still running at exit can read it; callers hold mu.
  static auto* url = new std::string(kDefaultBaseURL);
  return *url;
}

}  // namespace

void SetBaseURL(std::string url) {
  std::lock_guard<std::mutex> l(mu);
  BaseURLSlot() = std::move(url);
}

std::string BaseURL() {
  std::lock_guard<std::mutex> l(mu);
  return BaseURLSlot();
}

Client::Client(std::string token) {
  core_.http = xnet::DefaultClient();
  core_.http.check_redirect = [](const xnet::Request&) {
    return rt::Error::New("sg-client does not follow HTTP redirects");
  };
  core_.headers =
      api_client::FixedHeaders(token, rt::Sprintf("quorlax-go-sg-client/%s", kClientVersion));
  core_.gzip_enabled = true;
  core_.compression_level = -1;
  core_.base_url = BaseURL;
  core_.version = std::string(kAPIVersion);
  core_.status_error_with_bytes = false;
  core_.count_stats = false;
}

std::shared_ptr<Client> Client::NewClient(std::string token) {
  return std::shared_ptr<Client>(new Client(std::move(token)));
}

api_client::ReplyWith<SaveSamplesResponse> QueriesService::SaveSamples(
    const std::vector<QuerySample>& samples) {
  api_client::ReplyWith<SaveSamplesResponse> r;
  // Assigns only the Reply base of r; the decoder fills r.value through the pointer, so data can
  // arrive together with a status error.
  static_cast<api_client::Reply&>(r) = api_client::MakeJSONRequest(
      client->core(), "POST", "/queries/samples", {}, samples, api_client::DecodeInto(&r.value));
  return r;
}

}  // namespace qx::client

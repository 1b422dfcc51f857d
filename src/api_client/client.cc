/*
 * Makes backend clients, fixes how their requests are sent and adds up their traffic counters. The
 * constructor fills core_ once, then NewClient lists the client so that the free GetStats can
 * reach it. The shared URL and list sit behind mu, which is taken before a client's stats_mu, so
 * code holding stats_mu must not take mu.
 */
#include "api_client/client.h"

#include <mutex>
#include <vector>

#include "rt/fmt.h"

namespace qx::api_client {
namespace {

std::mutex mu;  // guards the base URL, the client list and summing
std::string& BaseURLSlot() {
  static auto* url = new std::string(kDefaultBaseURL);
  return *url;
}
std::vector<std::shared_ptr<Client>>& Clients() {
  static auto* clients = new std::vector<std::shared_ptr<Client>>();
  return *clients;
}

rt::Error NoRedirects(const xnet::Request&) {
  return rt::Error::New("api-client does not follow HTTP redirects");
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
  core_.http.timeout = std::chrono::seconds(60);
  core_.http.check_redirect = NoRedirects;
  // No transport of its own: the process-wide default one, looked up for
  // every request.
  core_.headers = FixedHeaders(token, rt::Sprintf("quorlax-go-api-client/%s", kClientVersion));
  core_.gzip_enabled = true;
  core_.compression_level = -1;
  // The function itself is stored, not its result, so a later SetBaseURL also reaches clients that
  // already exist.
  core_.base_url = BaseURL;
  core_.version = std::string(kAPIVersion);
  core_.status_error_with_bytes = true;
  core_.count_stats = true;
}

std::shared_ptr<Client> Client::NewClient(std::string token) {
  std::shared_ptr<Client> c(new Client(std::move(token)));
  std::lock_guard<std::mutex> l(mu);
  // The list keeps its own reference, so a client's counts stay in the sum after its callers let
  // go.
  Clients().push_back(c);
  return c;
}

Stats Client::GetStats() const {
  std::lock_guard<std::mutex> l(core_.stats_mu);
  return core_.stats;
}

Stats GetStats() {
  std::lock_guard<std::mutex> l(mu);
  Stats sum;
  for (const auto& c : Clients()) {
    Stats s = c->GetStats();
    sum.requests += s.requests;
    sum.bytes += s.bytes;
    for (const auto& [k, v] : s.bytes_by_path) sum.bytes_by_path[k] += v;
  }
  return sum;
}

}  // namespace qx::api_client

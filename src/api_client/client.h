// The backend API client: one per process, made during start-up and shared
// by every task that reports to the backend.
//
// Every request goes to BaseURL() + "/v2" + path with the five fixed
// headers (Accept, Cache-Control, Pragma, Authorization with the bearer
// token, User-Agent), a gzip-compressed compact JSON body (reads send
// "{}"), and no redirects followed. Requests use the process-wide default
// HTTP transport current at the time (so the network set-up may run after
// the client exists) with a 60-second limit for the whole exchange.
// SetReadOnly (dry run) turns every write into a local "200 OK".
//
// Client fields are set during start-up only; afterwards the client and its
// services are safe to use from any number of tasks.
#ifndef QX_API_CLIENT_CLIENT_H_
#define QX_API_CLIENT_CLIENT_H_

#include <memory>
#include <string>
#include <string_view>

#include "api_client/services.h"
#include "api_client/transport.h"

namespace qx::api_client {

inline constexpr std::string_view kAPIVersion = "v2";
inline constexpr std::string_view kClientVersion = "v0.2.4";
inline constexpr std::string_view kDefaultBaseURL = "https://api.quorlax.com";

// The base URL of the backend (option api-uri); set before making the client.
void SetBaseURL(std::string url);
std::string BaseURL();

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes a client and adds it to the list that GetStats sums.
  static std::shared_ptr<Client> NewClient(std::string token);

  void SetReadOnly(bool on) { core_.read_only = on; }
  void SetLogger(std::shared_ptr<Logger> log) { core_.log = std::move(log); }
  // Header fields added to every request; change only during start-up.
  std::map<std::string, std::string>& Headers() { return core_.headers; }

  // Requests made, compressed bytes sent and bytes by first path segment.
  Stats GetStats() const;

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  QueriesService Queries{this};

  Core& core() { return core_; }

 private:
  explicit Client(std::string token);
  Core core_;
};

// The statistics of every client made by Client::NewClient, summed.
Stats GetStats();

}  // namespace qx::api_client

#endif  // QX_API_CLIENT_CLIENT_H_

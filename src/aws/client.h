// A client of one AWS service in one region: endpoint, credentials,
// signing, the HTTP exchange and retries. The protocols (query.h,
// json_protocol.h) build requests and read replies on top of it.
//
// Requests use the process-wide HTTP transport (its proxy and root
// certificates) but always verify certificates, whatever the agent's
// skip-certs setting says for the backend. A failed exchange, a 5xx or 429
// answer and a throttling code are tried again up to `max_retries` times
// after a jittered, doubling delay (a longer one for throttling); expired
// credentials are fetched anew once. Everything else comes back at once.
// A Client is safe to use from several tasks.
#ifndef QX_AWS_CLIENT_H_
#define QX_AWS_CLIENT_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/endpoints.h"
#include "aws/error.h"
#include "rt/duration.h"
#include "rt/error.h"
#include "xnet/http.h"

namespace qx::aws {

struct RetryPolicy {
  int max_retries = 3;
  rt::Duration base_delay = std::chrono::milliseconds(50);
  rt::Duration throttle_base_delay = std::chrono::milliseconds(500);
  rt::Duration max_delay = std::chrono::seconds(20);
  std::function<void(rt::Duration)> sleep;  // null: rt::Sleep
};

struct Config {
  std::string region;                            // empty: ResolveRegion's answer
  std::shared_ptr<CredentialChain> credentials;  // null: a new default chain
  WallClock now;                                 // null: the system clock
  RetryPolicy retry;
  rt::Duration timeout = std::chrono::seconds(60);  // one exchange
  // Null: the process-wide transport with certificate checks forced on.
  std::shared_ptr<const xnet::Transport> transport;
};

// Turns a refusal (a non-2xx answer) into the protocol's error value.
using ErrorParser = std::function<APIError(const xnet::Response&)>;

class Client {
 public:
  Client(Config config, const Service& service);

  const Service& service() const { return *service_; }
  const std::string& region() const { return config_.region; }
  const std::string& endpoint() const { return endpoint_; }

  // Sends `method` to the endpoint's "/" with `body` and `header` (signed
  // along with the rest), retrying as above. A 2xx answer is returned;
  // anything else is the error `parse` makes of it.
  rt::Result<xnet::Response> Send(std::string_view method, xnet::Header header, std::string body,
                                  const ErrorParser& parse);

 private:
  std::shared_ptr<const xnet::Transport> Transport();
  rt::Duration Delay(int retry, bool throttled);

  Config config_;
  const Service* service_;
  std::string endpoint_;
  rt::Error setup_error_;  // returned by every Send when set
  std::mutex mu_;
  std::shared_ptr<const xnet::Transport> base_;  // the process-wide transport derived from
  std::shared_ptr<const xnet::Transport> derived_;
};

}  // namespace qx::aws

#endif  // QX_AWS_CLIENT_H_

// The backend client seen through the connection loop's CredentialsBackend:
// credentials fetch and store under /hosts/<id>/credentials, and asserts.
// Adds no state to the client, so it is as thread-safe as the client.
#ifndef QX_METRICAGENT_CONNECT_BACKEND_H_
#define QX_METRICAGENT_CONNECT_BACKEND_H_

#include <memory>
#include <string_view>
#include <vector>

#include "api_client/client.h"
#include "metricagent/connect_loop.h"

namespace qx::metricagent {

class APICredentials final : public CredentialsBackend {
 public:
  explicit APICredentials(std::shared_ptr<api_client::Client> client)
      : client_(std::move(client)) {}

  rt::Error GetCredentials(uint64_t host, std::string_view host_type, Creds* out,
                           Response* resp) override;
  rt::Error SetCredentials(uint64_t host, std::string_view host_type, const Creds& creds,
                           Response* resp) override;
  rt::Error CreateAsserts(const std::vector<api_client::Assert>& asserts) override;

 private:
  std::shared_ptr<api_client::Client> client_;
};

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_CONNECT_BACKEND_H_

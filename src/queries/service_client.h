// The backend's queries service (api_client) as the digest queue's
// ApiClient. The service's client must outlive the queue; the agent's one
// backend client lives for the whole run.
#ifndef QX_QUERIES_SERVICE_CLIENT_H_
#define QX_QUERIES_SERVICE_CLIENT_H_

#include <vector>

#include "api_client/services.h"
#include "queries/digest_queue.h"

namespace qx::queries {

class QueriesServiceClient : public ApiClient {
 public:
  explicit QueriesServiceClient(api_client::QueriesService service) : service_(service) {}
  rt::Error BulkCreate(const std::vector<api_client::Query>& queries) override {
    return service_.BulkCreate(queries).error;
  }

 private:
  api_client::QueriesService service_;
};

}  // namespace qx::queries

#endif  // QX_QUERIES_SERVICE_CLIENT_H_

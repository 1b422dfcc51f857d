// The parameter store (SSM) as the option set's parameter-store source:
// GetParametersByPath over the JSON protocol, one page per call.
//
// Parameter values may be decrypted secrets: they go only to the caller,
// never into a log line or an error.
#ifndef QX_AWS_SSM_H_
#define QX_AWS_SSM_H_

#include <memory>

#include "aws/client.h"
#include "config/parameter_store.h"

namespace qx::aws {

class ParameterStore : public config::ParameterStoreClient {
 public:
  explicit ParameterStore(Config config) : client_(std::move(config), kSSM) {}

  rt::Result<config::GetParametersByPathOutput> GetParametersByPath(
      const config::GetParametersByPathInput& input) override;

 private:
  Client client_;
};

// The option set's factory: a store client with the default configuration
// (region, credentials and endpoint from the usual places). Never null:
// what is missing shows in the first request's error.
std::unique_ptr<config::ParameterStoreClient> NewParameterStoreClient();

}  // namespace qx::aws

#endif  // QX_AWS_SSM_H_

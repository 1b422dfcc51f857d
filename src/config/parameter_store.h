// The parameter-store source of the option set: the one request it makes
// (parameters directly under a path, decrypted, page by page) as a small
// interface, so that the option set does not depend on how the store is
// reached. The cloud implementation plugs in through a ParameterStoreFactory.
#ifndef QX_CONFIG_PARAMETER_STORE_H_
#define QX_CONFIG_PARAMETER_STORE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rt/error.h"

namespace qx::config {

struct GetParametersByPathInput {
  std::string path;  // ends with "/"
  bool with_decryption = true;
  bool recursive = false;
  std::string next_token;  // empty for the first page
};

struct StoredParameter {
  std::string name;  // full name, path included
  std::string value;
};

struct GetParametersByPathOutput {
  std::vector<StoredParameter> parameters;
  std::string next_token;  // empty on the last page
};

class ParameterStoreClient {
 public:
  virtual ~ParameterStoreClient() = default;
  virtual rt::Result<GetParametersByPathOutput> GetParametersByPath(
      const GetParametersByPathInput& input) = 0;
};

// Makes a client from the platform's default configuration; nullptr when
// none can be made.
using ParameterStoreFactory = std::function<std::unique_ptr<ParameterStoreClient>()>;

// Reads every prefix of the comma-separated `prefixes` in order, each page
// after page, and maps option name (parameter name less the prefix) to
// value; earlier prefixes win. A request error ends the reading.
rt::Result<std::map<std::string, std::string>> ReadParameterStore(ParameterStoreClient& client,
                                                                  std::string_view prefixes);

}  // namespace qx::config

#endif  // QX_CONFIG_PARAMETER_STORE_H_

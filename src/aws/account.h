// Who the agent is on AWS: STS GetCallerIdentity (the account) and, on an
// EC2 instance, EC2 DescribeTags of that instance; both over the Query
// protocol. Only the first page of DescribeTags is read.
#ifndef QX_AWS_ACCOUNT_H_
#define QX_AWS_ACCOUNT_H_

#include <string>
#include <vector>

#include "aws/client.h"
#include "aws/rds.h"
#include "rt/error.h"

namespace qx::aws {

// The account id of the caller's credentials.
rt::Result<std::string> GetCallerIdentityAccount(Config config);

class TagReader {
 public:
  virtual ~TagReader() = default;
  virtual rt::Result<std::vector<ResourceTag>> ReadTags() = 0;
};

// DescribeTags filtered on "resource-id" = the instance.
class EC2InstanceTags : public TagReader {
 public:
  EC2InstanceTags(Config config, std::string instance_id)
      : client_(std::move(config), kEC2), instance_id_(std::move(instance_id)) {}
  rt::Result<std::vector<ResourceTag>> ReadTags() override;

 private:
  Client client_;
  std::string instance_id_;
};

}  // namespace qx::aws

#endif  // QX_AWS_ACCOUNT_H_

// The EC2 instance the agent runs on, and a description of where AWS
// credentials would come from, for diagnostics.
#ifndef QX_AWS_IDENTITY_H_
#define QX_AWS_IDENTITY_H_

#include <string>

#include "aws/imds.h"
#include "common/prettyprint.h"
#include "rt/error.h"

namespace qx::aws {

// The fields of the instance identity document that the agent uses.
struct InstanceIdentityDocument {
  std::string AccountID, Architecture, AvailabilityZone, ImageID, InstanceID, InstanceType,
      PrivateIP, Region;
  common::Pretty Pretty() const;
};

// The document from the metadata service (its region asked separately
// when the document has none). Not on EC2: "EC2 metadata not available or
// agent not running within an EC2 instance". `client` null: one made from
// the environment. A failed region look-up returns the document and the
// error together, hence the pair.
struct IdentityResult {
  InstanceIdentityDocument doc;
  rt::Error err;
};
IdentityResult GetInstanceIdentity(MetadataClient* client = nullptr);

// One line: whether key variables are set and which credentials file would
// be read. Never holds a key.
std::string ExamineEnvVars();

}  // namespace qx::aws

#endif  // QX_AWS_IDENTITY_H_

// Cloud tag synchronisation: the AWS tags of the watched machine (the RDS
// instance or cluster off-host, the EC2 instance on-host) copied to the
// host record in the backend.
//
// Every `interval` (the first read one interval after the start) the tags
// are read; tags whose key or value is empty or holds anything but ASCII
// letters, digits and ".:_#-" are skipped with a WARN line. When what is
// left differs from what was sent last (order counts), it is sent: in
// "merge" mode as additions to the host's tags, in "mirror" mode as the
// host's whole "Tags" property. Three failed reads in a row stop the loop
// for the life of the process; an interval of 0 reads once.
#ifndef QX_AWS_TAGS_TAGS_H_
#define QX_AWS_TAGS_TAGS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api_client/records.h"
#include "api_client/services.h"
#include "aws/account.h"
#include "aws/host/host.h"
#include "aws/rds.h"
#include "core/polytick/polytick.h"
#include "core/ts/ts.h"
#include "features/features.h"
#include "rt/chan.h"
#include "rt/duration.h"

namespace qx::tags {

// The backend calls the loops make.
class TagsBackend {
 public:
  virtual ~TagsBackend() = default;
  virtual api_client::Reply ModifyTags(uint64_t host, const api_client::TagsPayload& tags) = 0;
  virtual api_client::Reply ModifyProperties(uint64_t host,
                                             const nlohmann::ordered_json& properties) = 0;
};
std::shared_ptr<TagsBackend> HostsBackend(api_client::HostsService hosts);

// What a mode sends: `merge.Additions` in "merge" mode, `mirror` (key=value
// texts) in "mirror" mode.
struct TagPayload {
  api_client::TagsPayload merge;
  std::vector<std::string> mirror;
  bool empty() const { return merge.Additions.empty() && mirror.empty(); }
};

TagPayload parseAWSTags(const std::vector<aws::ResourceTag>& tags, const std::string& mode);
bool equalTagPayload(const TagPayload& a, const TagPayload& b, const std::string& mode);
// Whether "key=value" may be sent.
bool validTag(const std::string& key, const std::string& value);

// How the RDS loop reaches AWS; tests replace it.
struct RDSTagDeps {
  host::CNAMEResolver resolver;
  std::function<rt::Result<std::string>(const std::string& region)> account;
  std::function<std::shared_ptr<aws::RDSAPI>(const std::string& region)> rds;
  std::function<ts::Ts()> now;
};

// The resource name of the watched instance ("...:db:<id>") or cluster
// ("...:cluster:<id>"), in the region's partition.
std::string rdsResourceName(const host::AWSHostInfo& info, const std::string& account);

void MonitorRDSTags(uint64_t host, const rt::Chan<polytick::Time>& ticks,
                    std::shared_ptr<TagsBackend> backend, const host::Credentials& creds,
                    const std::string& mode, rt::Duration interval,
                    const features::FeatureHandle& feature, RDSTagDeps deps = {});

void MonitorEC2Tags(uint64_t host, const rt::Chan<polytick::Time>& ticks,
                    std::shared_ptr<TagsBackend> backend, const std::string& mode,
                    rt::Duration interval);

// The loop both share, on a reader of the tags; `rds` chooses how read
// errors are reported.
void syncTags(uint64_t host, const rt::Chan<polytick::Time>& ticks, TagsBackend& backend,
              aws::TagReader& reader, const std::string& mode, rt::Duration interval, bool rds,
              const std::function<ts::Ts()>& now);

}  // namespace qx::tags

#endif  // QX_AWS_TAGS_TAGS_H_

/*
 * Reads AWS tags on a timer and forwards valid ones to the backend when they change.
 * MonitorRDSTags and MonitorEC2Tags work out which resource to read, build a reader for it and
 * then block in syncTags. There each due tick goes through ReadTags, parseAWSTags and
 * equalTagPayload, and Send makes the backend call for a new payload. The mode string must be the
 * same in parsing, comparing and sending, since it decides which half of TagPayload is filled and
 * read.
 */
#include "aws/tags/tags.h"

#include <chrono>
#include <cstdio>

#include "aws/endpoints.h"
#include "aws/error.h"
#include "aws/identity.h"
#include "checkin/checkin.h"
#include "log/log.h"
#include "rt/fmt.h"

namespace qx::tags {
namespace {

// Counts failures in a row, not in total: syncTags goes back to zero after a good read.
constexpr int kMaxFailures = 3;

// Spelled-out ranges keep the test independent of the locale, and the bytes of non-ASCII
// characters fail it. '=' is not accepted, so a key=value text built from valid parts holds
// exactly one.
bool TagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == ':' || c == '_' || c == '#' || c == '-';
}

bool TagWord(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!TagChar(c)) return false;
  }
  return true;
}

class Hosts : public TagsBackend {
 public:
  explicit Hosts(api_client::HostsService h) : h_(h) {}
  api_client::Reply ModifyTags(uint64_t host, const api_client::TagsPayload& tags) override {
    return h_.ModifyTags(host, tags);
  }
  api_client::Reply ModifyProperties(uint64_t host,
                                     const nlohmann::ordered_json& properties) override {
    return h_.ModifyProperties(host, properties);
  }

 private:
  api_client::HostsService h_;
};

class RDSTags : public aws::TagReader {
 public:
  RDSTags(std::shared_ptr<aws::RDSAPI> rds, std::string arn)
      : rds_(std::move(rds)), arn_(std::move(arn)) {}
  rt::Result<std::vector<aws::ResourceTag>> ReadTags() override {
    return rds_->ListTagsForResource(arn_);
  }

 private:
  std::shared_ptr<aws::RDSAPI> rds_;
  std::string arn_;
};

// rfind at position 0 is a prefix test: "cn-north-1" gives "aws-cn", while an empty or unlisted
// region falls through to "aws".
std::string Partition(const std::string& region) {
  if (region.rfind("cn-", 0) == 0) return "aws-cn";
  if (region.rfind("us-gov-", 0) == 0) return "aws-us-gov";
  return "aws";
}

void ReportReadError(const rt::Error& err, bool rds) {
  if (rds) {
    const std::string& code = err.code();
    if (code == "DBInstanceNotFound" || code == "DBSnapshotNotFound" ||
        code == "DBClusterNotFoundFault") {
      log::Println(code, err.message());
    } else {
      log::Println(err.message());
    }
    return;
  }
  std::printf("%s\n", err.message().c_str());
  std::fflush(stdout);
  // Standard output is lost when the agent logs to a file.
  log::Println(err.message());
}

// The error is tested before the HTTP status, and a reply with neither an error nor a response
// counts as success. `sent` is built just for the log line, such as [env=prod team=db-ops].
void Send(uint64_t host, TagsBackend& backend, const TagPayload& p, const std::string& mode) {
  api_client::Reply r;
  std::string sent;
  if (mode == "merge") {
    r = backend.ModifyTags(host, p.merge);
    for (const auto& t : p.merge.Additions)
      sent += (sent.empty() ? "" : " ") + t.Key + "=" + t.Value;
  } else {
    r = backend.ModifyProperties(host, nlohmann::ordered_json{{"Tags", p.mirror}});
    for (const auto& t : p.mirror) sent += (sent.empty() ? "" : " ") + t;
  }
  if (r.error) {
    log::Warnln("can't update cloud tags:", r.error);
  } else if (r.response && r.response->StatusCode != 200) {
    log::Warnln("can't update cloud tags: http status code", r.response->StatusCode);
  } else {
    log::Println("updated tags with value:", "[" + sent + "]");
  }
}

// `feature` may be null; the check-in entry and the warning are then the only traces of the
// failure.
void InitFailed(const std::string& text, const features::FeatureHandle& feature) {
  checkin::Update("MonitorRDSTags", checkin::kError, "");
  std::string msg = "Cloud tags enabled but failed to initialize: " + text;
  log::Warnln(msg);
  if (feature) {
    feature->SetStateExtra(features::ServiceState::kFailed, features::ServiceStateSeverity::kError,
                           msg);
  }
}

}  // namespace

std::shared_ptr<TagsBackend> HostsBackend(api_client::HostsService hosts) {
  return std::make_shared<Hosts>(hosts);
}

bool validTag(const std::string& key, const std::string& value) {
  return TagWord(key) && TagWord(value);
}

// A mode other than "merge" fills `mirror`. Input order is kept because equalTagPayload compares
// position by position.
TagPayload parseAWSTags(const std::vector<aws::ResourceTag>& tags, const std::string& mode) {
  TagPayload p;
  int skipped = 0;
  for (const aws::ResourceTag& t : tags) {
    std::string text = t.Key + "=" + t.Value;
    if (!validTag(t.Key, t.Value)) {
      log::Warnf("tag %s skipped", text);
      ++skipped;
      continue;
    }
    if (mode == "merge") {
      p.merge.Additions.push_back({t.Key, t.Value});
    } else {
      p.mirror.push_back(std::move(text));
    }
  }
  if (skipped > 0) log::Printf("total tag(s) skipped:%d", skipped);
  return p;
}

bool equalTagPayload(const TagPayload& a, const TagPayload& b, const std::string& mode) {
  if (mode != "merge") return a.mirror == b.mirror;
  if (a.merge.Additions.size() != b.merge.Additions.size()) return false;
  for (size_t i = 0; i < a.merge.Additions.size(); ++i) {
    if (a.merge.Additions[i].Key != b.merge.Additions[i].Key ||
        a.merge.Additions[i].Value != b.merge.Additions[i].Value) {
      return false;
    }
  }
  return true;
}

std::string rdsResourceName(const host::AWSHostInfo& info, const std::string& account) {
  return rt::Sprintf("arn:%s:rds:%s:%s:%s:%s", Partition(info.Region), info.Region, account,
                     info.Cluster ? "cluster" : "db", info.Instance);
}

void syncTags(uint64_t host, const rt::Chan<polytick::Time>& ticks, TagsBackend& backend,
              aws::TagReader& reader, const std::string& mode, rt::Duration interval, bool rds,
              const std::function<ts::Ts()>& now) {
  // Whole seconds, truncated: 1500ms becomes 1, and anything below one second becomes 0, which is
  // the single-read case.
  const uint32_t every =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(interval).count());
  ts::Ts due = now().Add(every);
  int failures = 0;
  TagPayload last;
  for (;;) {
    std::optional<polytick::Time> t = ticks.Recv();
    if (!t) return;
    ts::Ts sec = ts::FromTime(*t);
    // Ticks may come more often than the interval. With a start at 0 and an interval of 5, ticks 1
    // to 4 are dropped and tick 5 is read.
    if (sec < due) continue;
    auto tags = reader.ReadTags();
    // Set before the result is examined, so a failed read also waits a full interval. It counts
    // from the tick handled, not from the old due time: a first tick at 6 moves the next read to
    // 11.
    due = sec.Add(every);
    if (!tags.ok()) {
      ReportReadError(tags.error(), rds);
      if (++failures >= kMaxFailures) {
        log::Warnf("Maximum error reattempts reached[%v]. Exiting.", failures);
        return;
      }
      // This skips the interval check at the end of the loop, so with an interval of 0 a failed
      // read is tried again on later ticks until one succeeds or the failure limit is reached.
      continue;
    }
    failures = 0;
    TagPayload p = parseAWSTags(*tags, mode);
    // `last` starts empty, so the first non-empty payload differs from it and is sent.
    if (!p.empty() && !equalTagPayload(p, last, mode)) {
      Send(host, backend, p, mode);
      last = std::move(p);
    }
    if (every == 0) return;
  }
}

void MonitorRDSTags(uint64_t host, const rt::Chan<polytick::Time>& ticks,
                    std::shared_ptr<TagsBackend> backend, const host::Credentials& creds,
                    const std::string& mode, rt::Duration interval,
                    const features::FeatureHandle& feature, RDSTagDeps deps) {
  // Each empty hook gets its real counterpart, so a caller can replace one and keep the others.
  if (!deps.resolver) deps.resolver = host::SystemResolver();
  if (!deps.now) deps.now = ts::Now;
  if (!deps.account) {
    deps.account = [](const std::string& region) {
      aws::Config c;
      c.region = region;
      return aws::GetCallerIdentityAccount(std::move(c));
    };
  }
  if (!deps.rds) {
    deps.rds = [](const std::string& region) {
      aws::Config c;
      c.region = region;
      return std::make_shared<aws::RDS>(std::move(c));
    };
  }
  // Setup runs in a fixed order: the host info gives the region and instance, the account
  // completes the resource name, and only then can the reader be built. A failure at either lookup
  // is reported and ends the call without entering the loop.
  auto info = host::GetRDSHostInfo(creds, deps.resolver);
  if (!info.ok()) {
    InitFailed(info.error().message(), feature);
    return;
  }
  if (info->Region.empty()) {
    log::Printf("RDS instance %s", info->Instance);
  } else {
    log::Printf("RDS instance %s at region %s", info->Instance, info->Region);
  }
  // The caller's account: STS in the usual region, else the host's (a
  // request needs one to be signed).
  std::string sts_region = aws::ResolveRegion("");
  if (sts_region.empty()) sts_region = info->Region;
  auto account = deps.account(sts_region);
  if (!account.ok()) {
    InitFailed(account.error().message(), feature);
    return;
  }
  RDSTags reader(deps.rds(info->Region), rdsResourceName(*info, *account));
  // Blocks until the loop ends, which is why the reader can live on this stack and the backend can
  // be passed by reference.
  syncTags(host, ticks, *backend, reader, mode, interval, true, deps.now);
}

void MonitorEC2Tags(uint64_t host, const rt::Chan<polytick::Time>& ticks,
                    std::shared_ptr<TagsBackend> backend, const std::string& mode,
                    rt::Duration interval) {
  // Region and instance ID both come from the identity document. Without it there is nothing to
  // read, so the call logs and returns; unlike the RDS path, it sets no feature state.
  aws::IdentityResult id = aws::GetInstanceIdentity();
  if (id.err) {
    log::Printf("EC2 GetInstanceIdentity failed: %s", id.err);
    return;
  }
  aws::Config c;
  c.region = id.doc.Region;
  aws::EC2InstanceTags reader(std::move(c), id.doc.InstanceID);
  syncTags(host, ticks, *backend, reader, mode, interval, false, ts::Now);
}

}  // namespace qx::tags

// The database-independent connection loop.
//
// ConnectToDB runs until the agent holds a working database connection. Each
// cycle finds credentials (the JSON credentials file when one is configured,
// else the backend), has the monitoring role made when they are
// administrator credentials, and lets the database-specific Connector try
// them. Credential fetches wait 0, 5, 10, 30, 61, 61, ... seconds apart,
// counted across all cycles. Progress is reported as the check-in
// "connectToDB", the "DB Connection" feature and asserts on
// "agent.db.connection".
//
// Without `fetch-config` there is one cycle and never a wait: it connects or
// ends the process with status 2 ("cannot connect to db @ {...} + {...} :
// ..."). The loop otherwise ends only with a connection or when the
// cancellation channel closes during a wait.
//
// The loop runs in the caller's task; only the first connection's immediate
// check-in runs in a task of its own.
#ifndef QX_METRICAGENT_CONNECT_LOOP_H_
#define QX_METRICAGENT_CONNECT_LOOP_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/records.h"
#include "common/discovery.h"
#include "dbcontrol/dbcontrol.h"
#include "features/features.h"
#include "rt/chan.h"
#include "rt/duration.h"
#include "rt/error.h"

namespace qx::metricagent {

using common::Creds;

// The database-specific side.
class Connector {
 public:
  virtual ~Connector() = default;
  // The backend's host type ("pgsql").
  virtual std::string HostType() = 0;
  // Makes the monitoring role from administrator credentials and returns
  // the role's credentials.
  virtual rt::Result<Creds> SetupUser(const Creds& admin, std::string_view bindings) = 0;

  struct Attempt {
    dbcontrol::DB db;  // no handle when nothing connected
    rt::Error err;     // for messages only
    Creds creds;       // the credentials that worked
  };
  virtual Attempt TryConnecting(const Creds& creds, std::string_view bindings) = 0;
};

// What the loop needs of the backend API.
class CredentialsBackend {
 public:
  struct Response {
    bool received = false;        // an HTTP answer arrived
    int status = 0;               // its status code
    std::string credential_type;  // its "X-Qx-Meta-Credential-Type" header
  };
  virtual ~CredentialsBackend() = default;
  virtual rt::Error GetCredentials(uint64_t host, std::string_view host_type, Creds* out,
                                   Response* resp) = 0;
  virtual rt::Error SetCredentials(uint64_t host, std::string_view host_type, const Creds& creds,
                                   Response* resp) = 0;
  virtual rt::Error CreateAsserts(const std::vector<api_client::Assert>& asserts) = 0;
};

struct ConnectSettings {
  uint64_t host_id = 0;
  bool fetch_config = true;
  std::string credentials_file;  // placeholders already replaced
  std::string bindings;          // the normalised listen-address list
  CredentialsBackend* backend = nullptr;
  features::FeatureHandle db_feature;  // "DB Connection"; may be null
  // Waits `d` unless `cancel` closes first; true when cancelled. Tests
  // replace it to run the back-off without waiting.
  std::function<bool(rt::Duration d, const rt::Chan<int>& cancel)> wait;
  // The process uptime in seconds (uptime::GetUptimeSeconds unless set).
  std::function<int32_t()> uptime;
};

inline constexpr int kConnectRetryDelays[] = {5, 10, 30, 61};

struct Connected {
  dbcontrol::DB db;
  Creds creds;
};

// nullopt when cancelled during a wait. `defaults` replace fetched
// credentials that came out empty (the program passes none).
std::optional<Connected> ConnectToDB(Connector& connector, const ConnectSettings& settings,
                                     const std::optional<Creds>& defaults,
                                     const rt::Chan<int>& cancel);

// Reads the JSON credentials file into `kept`: its members overwrite or add
// entries, missing ones keep their earlier values. Fails when the file
// cannot be read, is not a JSON object whose values are all texts, or the
// result is empty ("empty").
rt::Error ReadCredentialsFile(const std::string& path, Creds& kept);

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_CONNECT_LOOP_H_

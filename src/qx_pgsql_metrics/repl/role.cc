/*
 * Keeps the role text in one shared state object and writes role and replica state to the backend.
 * The two halves do not feed each other: SetRole changes just the stored text, and SendRole sends
 * what its caller passes. Each half has its own mutex, so swapping the sender does not hold up
 * readers of the role.
 */
#include "qx_pgsql_metrics/repl/role.h"

#include <mutex>
#include <shared_mutex>

#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/settings.h"

namespace qx::repl {

namespace {

struct RoleState {
  std::shared_mutex mu;
  std::string role;
  std::mutex sender_mu;
  ClusterStateSender sender;  // null: the backend
};

RoleState& S() {
  // Not deleted at exit, so a task still running then cannot touch a destroyed mutex.
  static RoleState* s = new RoleState;  // process-wide for the whole run
  return *s;
}

void SendToBackend(const std::map<std::string, std::string>& config) {
  const auto& backend = metricagent::ProcessSettings().backend;
  // With no backend the update is dropped without a log line.
  if (!backend) return;
  auto reply = backend->client()->Hosts.PutConfig(dbagent::GlobalOptions().host_id, config);
  if (reply.error) log::Warnln("error updating cluster state:", reply.error);
}

}  // namespace

std::string ReadRole() {
  RoleState& s = S();
  std::shared_lock<std::shared_mutex> l(s.mu);
  return s.role;
}

void SetRole(std::string_view role) {
  RoleState& s = S();
  std::unique_lock<std::shared_mutex> l(s.mu);
  s.role = std::string(role);
}

void SendRole(std::string_view capability, std::string_view role) {
  const std::map<std::string, std::string> config = {
      {"role", std::string(role)},
      {"replica-state", capability == kStandalone ? "" : std::string(capability)}};
  ClusterStateSender sender;
  {
    // The sender is copied under the lock and called after its release, so a slow write holds up
    // no one here and a sender may replace itself without deadlock.
    std::lock_guard<std::mutex> l(S().sender_mu);
    sender = S().sender;
  }
  if (sender) {
    sender(config);
  } else {
    SendToBackend(config);
  }
}

namespace testing {
void SetClusterStateSender(ClusterStateSender sender) {
  std::lock_guard<std::mutex> l(S().sender_mu);
  S().sender = std::move(sender);
}
void ResetRole() { SetRole(""); }
}  // namespace testing

}  // namespace qx::repl

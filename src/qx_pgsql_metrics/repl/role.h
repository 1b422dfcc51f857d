// The kind of host the agent watches and the part it plays in streaming
// replication, as the backend keeps them in the host's configuration.
//
// The role ("postgres", "citus", "citus-coordinator", or "pgbouncer" from
// the entry) is one process-wide value, empty at start, read and replaced
// under a reader-writer lock from any task.
#ifndef QX_MAIN_REPL_ROLE_H_
#define QX_MAIN_REPL_ROLE_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace qx::repl {

inline constexpr std::string_view kPrimary = "PRIMARY";
inline constexpr std::string_view kSecondary = "SECONDARY";
inline constexpr std::string_view kPrimarySecondary = "PRIMARY,SECONDARY";
inline constexpr std::string_view kStandalone = "STANDALONE";
inline constexpr std::string_view kCitusCoordinator = "citus-coordinator";

std::string ReadRole();
void SetRole(std::string_view role);

// Writes {"role": role, "replica-state": capability} into the host's
// configuration at the backend, "STANDALONE" as the empty text, on the
// caller's task. A failure is logged ("error updating cluster state:") and
// not retried.
void SendRole(std::string_view capability, std::string_view role);

using ClusterStateSender = std::function<void(const std::map<std::string, std::string>&)>;
namespace testing {
// Replaces the backend write; nullptr puts the default back.
void SetClusterStateSender(ClusterStateSender sender);
void ResetRole();
}  // namespace testing

}  // namespace qx::repl

#endif  // QX_MAIN_REPL_ROLE_H_

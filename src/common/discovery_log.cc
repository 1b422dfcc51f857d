// Pruning after failed attempts, and the password-masked log lines of
// connection attempts.
#include "common/discovery.h"
#include "dbcontrol/pq/error.h"
#include "log/log.h"
#include "rt/fmt.h"

namespace qx::common {
namespace {

// A missing key reads as an empty string, so callers cannot tell an absent value from an empty
// one.
std::string Get(const Creds& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Three stars stand for a missing or empty password, four for a set one, whatever its length;
// MaskPass uses the same two texts.
std::string Masked(const Creds& m) {
  auto it = m.find("pass");
  return it == m.end() || it->second.empty() ? "***" : "****";
}

}  // namespace

void PruneEndpoints(std::vector<Creds>& list, size_t failed, const rt::Error& err) {
  const pq::ErrorInfo* info = pq::Info(err);
  // An error without pq details, or an index past the end, leaves the list as it is.
  if (info == nullptr || failed >= list.size()) return;
  const Creds f = list[failed];
  const std::string host = Get(f, "host");
  const std::string port = Get(f, "port");
  bool same_port;
  if (info->kind == pq::ErrorKind::kHostNotFound) {
    log::Debugf("DNS error trying to connect to %s", host);
    // An unknown name fails on any port, so later entries go by host alone.
    same_port = false;
  } else if (info->kind == pq::ErrorKind::kRefused) {
    log::Debugf("Connection refused trying to connect to %s:%s", host, port);
    // Another port on this host may still answer, so only the same pair goes.
    same_port = true;
  } else {
    return;
  }
  for (size_t j = failed + 1; j < list.size(); ++j) {
    Creds& c = list[j];
    if (c.empty() || Get(c, "host") != host) continue;
    if (same_port && Get(c, "port") != port) continue;
    // Emptied rather than erased, so the other entries keep their positions.
    c.clear();
  }
}

Creds MaskPass(const Creds& m) {
  Creds out = m;
  if (auto it = out.find("pass"); it != out.end()) it->second = it->second.empty() ? "***" : "****";
  return out;
}

std::string LoggingDSN(const Creds& m, bool mask) {
  return rt::Sprintf("%s:%s@%s:%s/%s", Get(m, "user"), mask ? Masked(m) : Get(m, "pass"),
                     Get(m, "host"), Get(m, "port"), Get(m, "db"));
}

void LogConnSuccess(const Creds& m, int variation, std::string_view original_db,
                    std::string suffix) {
  // The note goes before the caller's suffix: with an empty original and db "x" the line gets "
  // (original db was <empty>)" and then the suffix.
  if (Get(m, "db") != original_db) {
    suffix =
        rt::Sprint(" (original db was ",
                   original_db.empty() ? std::string_view("<empty>") : original_db, ")", suffix);
  }
  if (variation == 0) {
    log::Printf("authenticated with creds %s%s", LoggingDSN(m, true), suffix);
  } else {
    log::Printf("(variation %d) authenticated with creds %s%s", variation, LoggingDSN(m, true),
                suffix);
  }
}

void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& m,
                    const rt::Error& err) {
  log::Warnf("%s%s with %s: %s%s", prefix, LoggingDSN(m, true), pq::KindName(err), err.message(),
             suffix);
}

}  // namespace qx::common

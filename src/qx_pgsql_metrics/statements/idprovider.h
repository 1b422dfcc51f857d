// Names behind the keys of the statement rows: database names, role names,
// and query ids with verbs from the statements' texts.
//
// Each provider runs one task that answers lookups in the order asked and
// keeps every answer, failures included, so that a name costs at most one
// statement: for databases and roles for the provider's life, for query ids
// while the key stays among the `max_query_slots` most recently first-seen
// keys (a key dropped from that set is looked up, and notified, afresh).
//
// ID (any provider) and IdAndVerb (query ids) start or join the lookup of a
// key and return its node at once; Wait on the node blocks until the
// answer is in. Two lookups of one key share one node and one statement.
// ID and IdAndVerb may be called from any task; no lookup may start after
// Close, whose task then leaves queued requests unanswered.
//
// The query-id provider answers every request queued behind the one it
// takes (up to 500) with one batch statement of texts, so many new keys of
// one cycle cost a read of the server's text file or two, not one each. A
// text that is missing, empty or "<insufficient privilege>" (another role's
// statement, for a role without pg_read_all_stats) is ErrNotFound; every
// other text is digested, its id is the first 8 bytes of the MD5 of the
// digest, and notify(id, digest) hands it on.
#ifndef QX_QX_PGSQL_METRICS_STATEMENTS_IDPROVIDER_H_
#define QX_QX_PGSQL_METRICS_STATEMENTS_IDPROVIDER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbcontrol/dbcontrol.h"
#include "proto/lru/lru.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace qx::statements {

// "not found": no name or no usable text for the key.
const rt::Error& ErrNotFound();

// One key's answer: written by the provider's task before Fire, read by
// waiters after Wait. Once the provider lets the key go (Drop), the node
// is no longer the key's: a lookup of the key starts afresh, and a holder
// that would ask again must.
class idNode {
 public:
  std::string id;
  std::string verb;  // query ids only
  rt::Error err;

  void Fire();
  void Wait() const;
  void Drop() { dropped_.store(true, std::memory_order_release); }
  bool Dropped() const { return dropped_.load(std::memory_order_acquire); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> dropped_{false};
};

struct idRequest {
  std::string key;
  std::shared_ptr<idNode> node;
};

struct providerCore;

class IDProvider {
 public:
  virtual ~IDProvider() = default;
  virtual void Close() = 0;
  virtual std::shared_ptr<idNode> ID(std::string_view key) = 0;
};

using notifyFunc = std::function<void(uint64_t id, const std::string& digest)>;

class queryIDProvider final : public IDProvider {
 public:
  // The node's id is the query id as 16 lower-case hex digits.
  std::shared_ptr<idNode> ID(std::string_view key) override { return IdAndVerb(key); }
  std::shared_ptr<idNode> IdAndVerb(std::string_view key);
  void Close() override;
  ~queryIDProvider() override { Close(); }

  explicit queryIDProvider(std::shared_ptr<providerCore> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<providerCore> core_;
};

// "select datname from pg_stat_database where datid = $1", clearing the
// statistics snapshot after each answer.
std::unique_ptr<IDProvider> newDBIDProvider(std::shared_ptr<dbcontrol::DB> db);
// "select rolname from pg_roles where oid = $1".
std::unique_ptr<IDProvider> newRoleIDProvider(std::shared_ptr<dbcontrol::DB> db);
// Keys are by-PK keys ("userid,dbid,queryid") with `use_pk`, else MD5 texts.
// Fails when the server has no single-text statement for that kind of key.
// Uses the batch statement where the server has one, else the single one,
// key by key. max_slots must be at least 1.
rt::Result<std::unique_ptr<queryIDProvider>> newQueryIDProvider(std::shared_ptr<dbcontrol::DB> db,
                                                                int64_t max_slots, bool use_pk,
                                                                notifyFunc notify);

// A text-array literal of `keys`, each double-quoted with '"' and '\'
// escaped: a by-PK key holds commas.
std::string TextArrayLiteral(const std::vector<std::string>& keys);

}  // namespace qx::statements

#endif  // QX_QX_PGSQL_METRICS_STATEMENTS_IDPROVIDER_H_

/*
 * Turns keys of statement rows into names or query ids, with one background task per provider
 * doing the SQL. A lookup finds or creates the key's node in a map under a mutex, queues a request
 * for a new node and returns without waiting for the answer. The task takes requests off the
 * queue, runs the provider's answer function, fills in each node and fires it, which wakes its
 * waiters. Closing signals the task and waits for it to end, which must happen before the core is
 * destroyed, because the task holds a bare pointer to it.
 */
#include "qx_pgsql_metrics/statements/idprovider.h"
#include "rt/textmap.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "action/action.h"
#include "core/digest/pgsql/pgsql.h"
#include "core/ident/ident.h"
#include "metricagent/prefix.h"
#include "qx_pgsql_metrics/snapshot/snapshot.h"
#include "qx_pgsql_metrics/statements/sources.h"
#include "rt/fmt.h"
#include "rt/select.h"
#include "rt/task.h"

namespace qx::statements {

const rt::Error& ErrNotFound() {
  static const rt::Error e = rt::Error::New("not found");
  return e;
}

void idNode::Fire() {
  // The lock closes the gap in Wait between testing ready_ and going to sleep; without it the
  // notification could fall into that gap and the waiter would sleep on. The release store makes
  // id, verb and err, written earlier by the task, visible to a waiter that takes the lock-free
  // path.
  std::lock_guard<std::mutex> l(mu_);
  ready_.store(true, std::memory_order_release);
  cv_.notify_all();
}

void idNode::Wait() const {
  if (ready_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> l(mu_);
  // Relaxed is enough here because mu_ already orders this read after the writes made before Fire.
  cv_.wait(l, [this] { return ready_.load(std::memory_order_relaxed); });
}

// What the three providers share: the node map, the request queue and the
// task that answers it, `batch` requests at a time at most.
struct providerCore {
  using Answer = std::function<void(std::vector<idRequest>&)>;

  providerCore(std::string name, std::shared_ptr<dbcontrol::DB> handle, size_t max_batch, Answer fn)
      : db(std::move(handle)), batch(max_batch), answer(std::move(fn)) {
    // Started in the constructor body, when the channels, batch and answer that Run uses are
    // already initialised.
    rt::Go(std::move(name), [this] { Run(); });
  }

  std::shared_ptr<idNode> Lookup(std::string_view key) {
    std::shared_ptr<idNode> node;
    {
      std::lock_guard<std::mutex> l(mu);
      // A hit returns before slots is touched, so reuse does not renew a key's place. With a limit
      // of 2 and lookups a, b, a, c, it is a that goes when c arrives.
      if (auto it = idMap.find(key); it != idMap.end()) return it->second;
      if (slots) {
        lru::PushResult<std::string> p = slots->Push(std::string(key));
        if (p.status == lru::PushStatus::kAddedEvicted) {
          if (auto out = idMap.find(p.evicted); out != idMap.end()) {
            // Only the map lets go of the node. A request still queued holds its own reference, so
            // current waiters get their answer all the same.
            out->second->Drop();
            idMap.erase(out);
          }
        }
      }
      node = std::make_shared<idNode>();
      // Entered in the map before the request is sent, so a second caller joins this node instead
      // of queueing the key again.
      idMap.emplace(std::string(key), node);
    }
    // Sent after mu is released: if the queue is full, waiting for room must not block lookups of
    // other keys.
    requests.Send(idRequest{std::string(key), node});
    return node;
  }

  void Close() {
    // Close may run twice, once by the owner and again from the destructor, but quit is closed
    // only once.
    std::call_once(closed, [this] { quit.Close(); });
  }

  void Run() {
    for (;;) {
      std::optional<idRequest> first;
      // When quit wins, first stays empty, and that is what ends the loop.
      rt::Select()
          .Recv(requests, [&](std::optional<idRequest> r) { first = std::move(r); })
          .Recv(quit, [](std::optional<bool>) {})
          .Wait();
      if (!first) break;
      std::vector<idRequest> reqs;
      reqs.push_back(std::move(*first));
      // Takes only what is already queued, so a lone request is not held back to fill a batch.
      // With batch at 1 the loop never runs.
      while (reqs.size() < batch) {
        rt::Received<idRequest> r = requests.TryRecv();
        if (!r.ok()) break;
        reqs.push_back(std::move(*r.value));
      }
      answer(reqs);
    }
    done.Close();
  }

  std::shared_ptr<dbcontrol::DB> db;
  std::mutex mu;
  rt::TextMap<std::shared_ptr<idNode>> idMap;  // guarded by mu
  // Left empty for database and role names, whose nodes are therefore never evicted.
  std::optional<lru::Lru<std::string>> slots;  // guarded by mu
  rt::Chan<idRequest> requests{500};
  rt::Chan<bool> quit{0};
  rt::Chan<bool> done{0};  // closed when the task has ended
  std::once_flag closed;
  const size_t batch;
  const Answer answer;
};

namespace {

constexpr auto kFetchMax = std::chrono::seconds(4);

// The database and role providers: one statement per key, one nullable
// name.
class nameProvider final : public IDProvider {
 public:
  nameProvider(std::shared_ptr<dbcontrol::DB> db, std::string name, std::string statement,
               bool clear_snapshot) {
    // db is copied into both the argument and the lambda: argument evaluation order is
    // unspecified, so moving it in one could leave the other empty.
    core_ = std::make_unique<providerCore>(
        std::move(name), db, 1,
        [db, statement = std::move(statement), clear_snapshot](std::vector<idRequest>& reqs) {
          for (idRequest& r : reqs) {
            auto timer = action::Start("Fetch query text", kFetchMax, rt::Duration(0));
            // Optional, so that a NULL name is told apart from a real one and ends as ErrNotFound.
            std::optional<std::string> v;
            rt::Error err = db->QueryRow(statement, r.key).Scan(v);
            timer->Done();
            if (err) {
              r.node->err = err;
            } else if (!v) {
              r.node->err = ErrNotFound();
            } else {
              r.node->id = std::move(*v);
            }
            // Fired before the snapshot is cleared, so waiters do not pay for that extra step, and
            // its result cannot change their answer.
            r.node->Fire();
            if (clear_snapshot) (void)snapshot::ClearPgStatSnapshot(*db);
          }
        });
  }
  ~nameProvider() override { Close(); }

  std::shared_ptr<idNode> ID(std::string_view key) override { return core_->Lookup(key); }
  // Waits for the task to end: it uses this provider's core.
  void Close() override {
    core_->Close();
    core_->done.Recv();
  }

 private:
  std::unique_ptr<providerCore> core_;
};

// The numbers of a by-PK key, or the error of the first piece that is not
// a signed 64-bit decimal.
rt::Result<std::vector<int64_t>> ParsePK(std::string_view key) {
  // "10,5,-42" gives {10, 5, -42}. An empty key or a trailing comma still hands an empty piece to
  // ScanInt64.
  std::vector<int64_t> out;
  for (size_t pos = 0;;) {
    size_t comma = key.find(',', pos);
    std::string_view piece =
        key.substr(pos, comma == std::string_view::npos ? key.npos : comma - pos);
    int64_t n = 0;
    std::string why = pq::ScanInt64(piece, &n);
    if (!why.empty()) return rt::Error::New("strconv.ParseInt: " + why);
    out.push_back(n);
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

// The query-id provider's statements and its answer to a statement text.
struct textLookup {
  bool use_pk;
  std::string single;  // one key's text
  std::string batch;   // texts of a key array; empty when the server has none
  notifyFunc notify;

  void Answer(idNode& node, const std::optional<std::string>& text) const {
    if (!text || text->empty() || *text == "<insufficient privilege>") {
      node.err = ErrNotFound();
      node.Fire();
      return;
    }
    std::string buf = *text;
    digest::DigestResult d = pgsql::Digest(buf);
    const uint64_t id = ident::IDFromBytes(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(d.digest.data()), d.digest.size()));
    // Zero-padded to a fixed width: 0x1a2b becomes "0000000000001a2b".
    node.id = rt::Sprintf("%016x", id);
    node.verb = d.verb;
    // Offered before the answer is in, so that a waiter that has the id
    // knows its digest was offered too.
    notify(id, std::string(d.digest));
    node.Fire();
  }

  void One(dbcontrol::DB& db, idRequest& r) const {
    std::vector<pq::Arg> args;
    if (use_pk) {
      rt::Result<std::vector<int64_t>> nums = ParsePK(r.key);
      if (!nums.ok()) {
        r.node->err = nums.error();
        r.node->Fire();
        return;
      }
      // Each number is bound as its own parameter, in key order.
      for (int64_t n : *nums) args.emplace_back(n);
    } else {
      args.emplace_back(r.key);
    }
    auto timer = action::Start("Fetch query text", kFetchMax, rt::Duration(0));
    std::optional<std::string> text;
    rt::Error err = db.QueryRowArgs(single, args).Scan(text);
    timer->Done();
    if (err) {
      r.node->err = err;
      r.node->Fire();
      return;
    }
    Answer(*r.node, text);
  }

  // Fires each request's node exactly once: malformed keys at once, the others after the
  // statement. A malformed key is kept out of the array shared with the other requests.
  void Many(dbcontrol::DB& db, std::vector<idRequest>& reqs) const {
    std::vector<idRequest*> asked;
    std::vector<std::string> keys;
    for (idRequest& r : reqs) {
      if (use_pk) {
        if (rt::Result<std::vector<int64_t>> nums = ParsePK(r.key); !nums.ok()) {
          r.node->err = nums.error();
          r.node->Fire();
          continue;
        }
      }
      // Points into reqs, which must not be resized while asked is in use.
      asked.push_back(&r);
      keys.push_back(r.key);
    }
    if (asked.empty()) return;
    auto timer = action::Start("Fetch query text", kFetchMax, rt::Duration(0));
    // Rows are collected before any node is answered, so an error halfway through fails every
    // asked key, even those whose rows had arrived.
    std::unordered_map<std::string, std::optional<std::string>> texts;
    rt::Error err;
    if (rt::Result<dbcontrol::Rows> rows = db.Query(batch, TextArrayLiteral(keys)); !rows.ok()) {
      err = rows.error();
    } else {
      std::string key;
      std::optional<std::string> text;
      while (rows->Next()) {
        if ((err = rows->Scan(key, text))) break;
        texts.emplace(key, text);
      }
      // Next also returns false on failure, so the error is checked here, without overwriting one
      // from Scan.
      if (!err) err = rows->Err();
      (void)rows->Close();
    }
    timer->Done();
    for (idRequest* r : asked) {
      if (err) {
        r->node->err = err;
        r->node->Fire();
      } else if (auto it = texts.find(r->key); it != texts.end()) {
        Answer(*r->node, it->second);
      } else {
        r->node->err = ErrNotFound();
        r->node->Fire();
      }
    }
  }
};

}  // namespace

// The keys a"b and 10,5,42 give {"a\"b","10,5,42"}; no keys give {}.
std::string TextArrayLiteral(const std::vector<std::string>& keys) {
  std::string out = "{";
  for (const std::string& k : keys) {
    // A size above 1 means a key has been written, since even an empty key adds its two quotes.
    if (out.size() > 1) out += ',';
    out += '"';
    for (char c : k) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

std::shared_ptr<idNode> queryIDProvider::IdAndVerb(std::string_view key) {
  return core_->Lookup(key);
}

void queryIDProvider::Close() {
  if (!core_) return;
  core_->Close();
  core_->done.Recv();
}

std::unique_ptr<IDProvider> newDBIDProvider(std::shared_ptr<dbcontrol::DB> db) {
  return std::make_unique<nameProvider>(
      std::move(db), "dbIDProvider",
      metricagent::SQLCommentPrefix() + "select datname from pg_stat_database where datid = $1",
      true);
}

// pg_roles is not a statistics view, so there is no snapshot to clear.
std::unique_ptr<IDProvider> newRoleIDProvider(std::shared_ptr<dbcontrol::DB> db) {
  return std::make_unique<nameProvider>(
      std::move(db), "roleIDProvider",
      metricagent::SQLCommentPrefix() + "select rolname from pg_roles where oid = $1", false);
}

rt::Result<std::unique_ptr<queryIDProvider>> newQueryIDProvider(std::shared_ptr<dbcontrol::DB> db,
                                                                int64_t max_slots, bool use_pk,
                                                                notifyFunc notify) {
  if (max_slots < 1) return rt::Error::New(rt::Sprintf("invalid slot limit %d", max_slots));
  auto lookup = std::make_shared<textLookup>();
  lookup->use_pk = use_pk;
  // Calling an empty std::function throws, so a no-op stands in and Answer can call notify
  // unconditionally.
  lookup->notify = notify ? std::move(notify) : [](uint64_t, const std::string&) {};
  rt::Result<std::string> single =
      serverQuery(*db, use_pk ? kStatementTextByPK : kStatementTextByMD5);
  if (!single.ok()) return single.error();
  lookup->single = *single;
  // A failure here is not passed on: batch stays empty, which selects one statement per key below.
  if (rt::Result<std::string> batch =
          serverQuery(*db, use_pk ? kStatementTextsByPK : kStatementTextsByMD5);
      batch.ok()) {
    lookup->batch = *batch;
  }
  const size_t per_statement = lookup->batch.empty() ? 1 : 500;
  auto core = std::make_shared<providerCore>("queryIDProvider", db, per_statement,
                                             [lookup, db](std::vector<idRequest>& reqs) {
                                               if (lookup->batch.empty()) {
                                                 for (idRequest& r : reqs) lookup->One(*db, r);
                                               } else {
                                                 lookup->Many(*db, reqs);
                                               }
                                             });
  {
    // The task is already running, but Run does not touch slots, and no caller has the core yet.
    std::lock_guard<std::mutex> l(core->mu);
    // Capped before narrowing: 5000000000 becomes 4294967295, where a bare cast would wrap to
    // 705032704.
    core->slots.emplace(
        static_cast<uint32_t>(std::min<int64_t>(max_slots, std::numeric_limits<uint32_t>::max())));
  }
  return std::make_unique<queryIDProvider>(std::move(core));
}

}  // namespace qx::statements

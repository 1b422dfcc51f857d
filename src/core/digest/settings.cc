/*
 * Holds the digest limits and the column-strip expressions in process-wide atomics that digest
 * calls load. SetColumnStripRegexp compiles a pattern, publishes a raw pointer to it in
 * strip_patterns and hands ownership to Retained, while ColumnStripRegexp only loads that pointer.
 * The two lengths are independent numbers, so relaxed order is enough for them; the pointers need
 * release and acquire.
 */
#include "core/digest/settings.h"

#include <re2/re2.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace qx::digest {
namespace {

std::atomic<int64_t> scan_limit{kMaxScanLength};
std::atomic<int64_t> digest_cut{-1};

// Expressions are replaced only at start-up; a replaced one is kept alive
// (never freed) so that a digest reading the old pointer stays safe.
std::atomic<const re2::RE2*> strip_patterns[3];
// Serialises setters, which also append to Retained(); readers never take it.
std::mutex strip_mu;
// The vector itself is leaked on purpose, so no destructor at process exit frees an expression
// still in use.
std::vector<std::unique_ptr<re2::RE2>>& Retained() {
  static auto* v = new std::vector<std::unique_ptr<re2::RE2>>();
  return *v;
}

}  // namespace

void SetMaxScanLength(int64_t n) {
  if (n < 0 || n > kMaxScanLength) n = kMaxScanLength;
  scan_limit.store(n, std::memory_order_relaxed);
}

int64_t MaxScanLength() { return scan_limit.load(std::memory_order_relaxed); }

void SetMaxDigestLength(int64_t n) {
  if (n > 0) digest_cut.store(n, std::memory_order_relaxed);
}

int64_t MaxDigestLength() { return digest_cut.load(std::memory_order_relaxed); }

rt::Error SetColumnStripRegexp(std::string_view pattern, const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAll = {"insert", "select", "update"};
  std::lock_guard<std::mutex> lock(strip_mu);
  for (const std::string& verb : verbs.empty() ? kAll : verbs) {
    int kind;
    if (verb == "insert") {
      kind = internal::kInsertKind;
    } else if (verb == "select") {
      kind = internal::kSelectKind;
    } else if (verb == "update") {
      kind = internal::kUpdateKind;
    } else {
      return rt::Error::New("unsupported verb: " + verb);
    }
    if (pattern.empty()) {
      strip_patterns[kind].store(nullptr, std::memory_order_release);
      continue;
    }
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    // Compiled once per verb, so no two kinds share an object.
    auto re = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!re->ok()) {
      strip_patterns[kind].store(nullptr, std::memory_order_release);
      return rt::Error::New(re->error());
    }
    // Release pairs with the acquire in ColumnStripRegexp: a reader that sees the pointer sees the
    // finished expression. Moving the unique_ptr afterwards leaves the object's address unchanged.
    strip_patterns[kind].store(re.get(), std::memory_order_release);
    Retained().push_back(std::move(re));
  }
  return {};
}

namespace internal {
const re2::RE2* ColumnStripRegexp(StripKind kind) {
  return strip_patterns[kind].load(std::memory_order_acquire);
}
}  // namespace internal

}  // namespace qx::digest

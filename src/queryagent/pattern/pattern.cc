/*
 * Compiles up to two patterns into shared RE2 objects and searches event texts with them. A null
 * pointer stands for a pattern that is not set, so CanSample tests each pointer before it matches.
 */
#include "queryagent/pattern/pattern.h"

#include <re2/re2.h>

#include <string>

namespace qx::pattern {
namespace {

rt::Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view text, std::string_view kind) {
  if (text.empty()) return std::shared_ptr<const re2::RE2>();
  re2::RE2::Options opts;
  // RE2 would otherwise log a bad pattern itself; here the error goes back to the caller instead.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()), opts);
  if (!re->ok()) {
    return rt::Error::New("Invalid " + std::string(kind) + " pattern: " + re->error());
  }
  return re;
}

bool Matches(const re2::RE2& re, std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

bool PatternFilter::CanSample(std::string_view text) const {
  // The blacklist is asked first, so a text that matches both patterns is refused.
  if (blacklist_ != nullptr && Matches(*blacklist_, text)) return false;
  if (whitelist_ != nullptr && !Matches(*whitelist_, text)) return false;
  return true;
}

filter::Result PatternFilter::Check(ts::TimePoint, const filter::Event& e, filter::Result r) {
  return CanSample(e.Text()) ? r : r | filter::kDrop;
}

rt::Result<PatternFilter> New(std::string_view whitelist, std::string_view blacklist) {
  auto white = Compile(whitelist, "whitelist");
  if (!white.ok()) return white.error();
  auto black = Compile(blacklist, "blacklist");
  if (!black.ok()) return black.error();
  // Filled only once both patterns have compiled, so a failure never yields a filter with half its
  // rules.
  PatternFilter f;
  f.whitelist_ = std::move(white).value();
  f.blacklist_ = std::move(black).value();
  return f;
}

}  // namespace qx::pattern

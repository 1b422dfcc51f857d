/*
 * Decides for each sample whether it is sent and how much of its text goes along. tryGetSample
 * takes one sample from the channel without waiting and passes it to ApplySampleRules, which drops
 * it or edits it in place. The first rule that settles the sample ends the work, so the order of
 * the checks is part of the behaviour.
 */
#include "metricagent/samplelink_rules.h"

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "core/digest/digest.h"
#include "core/digest/flags.h"

namespace qx::metricagent {
namespace {

void RemoveText(api_client::QuerySample* s) {
  s->Text.reset();
  s->Truncated = false;
}

// The comments of `text` as the digest collects them ("/* ... */"), empty
// when it has none.
std::string CollectComments(std::string_view text) {
  std::string buf(text);
  return digest::Digest(buf, digest::kCaptureComments).comment;
}

// Replaces the sample's text by its comments, or by the part of them the
// comment pattern picks out.
void KeepComments(const SampleRules& rules, api_client::QuerySample* s) {
  std::string comments = CollectComments(*s->Text);
  // Cleared on every path, since the statement text the flag described is replaced or removed.
  s->Truncated = false;
  if (comments.empty()) {
    s->Text.reset();
    s->TextEmptyReason = kCommentsEmpty;
    return;
  }
  if (rules.comment_pattern == nullptr) {
    s->Text = std::move(comments);
    return;
  }
  re2::StringPiece match;
  // `match` points into `comments`, which must stay unchanged until the new text is built. A
  // pattern such as "z*" can match nothing at position 0, and that counts as a mismatch.
  if (!rules.comment_pattern->Match(comments, 0, comments.size(), re2::RE2::UNANCHORED, &match,
                                    1) ||
      match.empty()) {
    s->Text.reset();
    s->TextEmptyReason = kCommentsMismatch;
    return;
  }
  std::string text;
  if (!match.starts_with("/*")) text = "/* ";
  text.append(match.data(), match.size());
  if (!match.ends_with("*/")) text.append(" */");
  s->Text = std::move(text);
}

}  // namespace

bool ApplySampleRules(const SampleRules& rules, api_client::QuerySample* s) {
  if (rules.disable_sampling) return false;
  // An absent text is filtered as an empty one. The view points into s->Text and is dead once
  // RemoveText has run.
  std::string_view text = s->Text ? std::string_view(*s->Text) : std::string_view();
  if (!rules.filter.CanSample(text)) return false;
  // With no whitelist function no query is listed. A listed query goes on to the empty-text and
  // comment rules below.
  if (rules.disable_sampling_text &&
      !(rules.text_whitelisted && rules.text_whitelisted(s->Query))) {
    RemoveText(s);
    s->TextEmptyReason = kTextDisabled;
    return true;
  }
  if (text.empty() || text == "/**/") {
    RemoveText(s);
    // A reason set by the producer is kept here, whereas the text-disabled rule above overwrites
    // it.
    if (s->TextEmptyReason.empty()) s->TextEmptyReason = kTextEmpty;
    return true;
  }
  if (rules.comment_mode) KeepComments(rules, s);
  return true;
}

TryGetResult tryGetSample(const QuerySampleChan& ch, const SampleRules& rules) {
  rt::Received<QuerySampleRef> r = ch.TryRecv();
  switch (r.status) {
    case rt::RecvStatus::kClosed:
      return {nullptr, false, false};
    case rt::RecvStatus::kValue:
      break;
    default:
      return {nullptr, true, false};
  }
  QuerySampleRef s = std::move(*r.value);
  // A null reference carries nothing to send; take the next one.
  if (s == nullptr || !ApplySampleRules(rules, s.get())) return {nullptr, true, true};
  return {std::move(s), true, true};
}

}  // namespace qx::metricagent

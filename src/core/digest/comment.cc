#include "core/digest/comment.h"

#include <cstring>

#include "core/digest/flags.h"

namespace qx::digest::internal {
namespace {

// Position of the first "*/" at or after `from`, or -1.
Pos FindEndMark(const uint8_t* t, Pos m, Pos from) {
  Pos p = from;
  while (p + 1 < m) {
    // Searching only m - 1 - p bytes keeps t[k + 1] in range.
    const void* star = std::memchr(t + p, '*', m - 1 - p);
    if (star == nullptr) return -1;
    Pos k = static_cast<const uint8_t*>(star) - t;
    if (t[k + 1] == '/') return k;
    p = k + 1;
  }
  return -1;
}

void Capture(const uint8_t* body, Pos len, std::string* captured) {
  if (captured->empty()) captured->assign("/* ");
  captured->append(reinterpret_cast<const char*>(body), len);
  if (captured->back() != ' ') captured->push_back(' ');
}

Pos Find(const uint8_t* t, Pos from, Pos to, uint8_t c) {
  if (from >= to) return -1;
  const void* hit = std::memchr(t + from, c, to - from);
  return hit == nullptr ? -1 : static_cast<const uint8_t*>(hit) - t;
}

std::string_view View(const uint8_t* t, Pos from, Pos to) {
  return {reinterpret_cast<const char*>(t + from), static_cast<size_t>(to - from)};
}

// Tags of the comment body t[2..e).
void ReadTags(const uint8_t* t, Pos e, uint8_t dnv, uint8_t dtag, uint32_t flags,
              std::vector<Tag>* tags) {
  Pos p = 2;
  while (p < e) {
    Pos d = Find(t, p, e, dnv);
    // A delimiter right at p ends the reading: in "a=1 =2 b=3" the second "=" stands where a name
    // should start, so b is lost.
    if (d < 0 || d == p) return;
    Pos name_start = d;
    while (name_start > p && IsWordByte(t[name_start - 1])) --name_start;
    if (name_start == d) {
      p = d + 1;
      continue;
    }
    // A doubled delimiter is no pair: "x==y" gives no tag.
    if (d + 1 < e && t[d + 1] == dnv) {
      p = d + 2;
      continue;
    }
    Pos value_end = Find(t, d + 1, e, dtag);
    if (value_end < 0) value_end = e;
    Pos next = value_end + 1;
    if (value_end == d + 1) {
      p = next;
      continue;
    }
    std::string name = DigestValue(View(t, name_start, d), (flags & kStemTagNames) != 0);
    if (!name.empty()) {
      std::string value = DigestValue(View(t, d + 1, value_end), (flags & kStemTagValues) != 0);
      if (!value.empty()) tags->push_back(Tag{std::move(name), std::move(value)});
    }
    p = next;
  }
}

}  // namespace

CommentRead ReadBlockComment(const uint8_t* t, Pos m, uint8_t name_value, uint8_t between_tags,
                             uint32_t flags, std::vector<Tag>* tags, std::string* captured) {
  const bool capture = (flags & kCaptureComments) != 0;
  Pos mark = FindEndMark(t, m, 2);
  if (mark < 0) {
    if (capture && m > 2) Capture(t + 2, m - 2, captured);
    return {m, false};
  }
  Pos k = mark - 2;
  if (capture && k > 0) Capture(t + 2, k, captured);
  // The shortest pair, such as "a=1", takes three bytes.
  if (k >= 3) {
    Pos e = 2 + k;
    // One closing blank is cut off; with the delimiters ":," the value in "b:2 " would otherwise
    // become "2_".
    if (IsSpace(t[1 + k])) e = 1 + k;
    ReadTags(t, e, name_value, between_tags, flags, tags);
  }
  Pos after = k + 4;
  Pos w = SkipWhitespace(t + after, m - after);
  return {after + w, w > 0};
}

std::string DigestValue(std::string_view v, bool stem) {
  std::string out;
  if (!stem) {
    for (char ch : v) {
      uint8_t c = static_cast<uint8_t>(ch);
      // A '_' is copied as it stands, so "a__b" keeps both.
      if (IsLower(c) || IsDigit(c) || c == '_') {
        out.push_back(ch);
      } else if (IsUpper(c)) {
        out.push_back(static_cast<char>(c + ('a' - 'A')));
      } else if (!out.empty() && out.back() != '_') {
        out.push_back('_');
      }
    }
    return out;
  }
  // The leading run of word bytes, ':' and '=', lowered, with ':' and '='
  // folded to '_'; f is its first digit, h the start of its trailing hex run.
  const Pos len = static_cast<Pos>(v.size());
  Pos r = 0, f = -1, h = -1;
  out.reserve(v.size());
  for (; r < len; ++r) {
    uint8_t c = static_cast<uint8_t>(v[r]);
    if (IsUpper(c)) c += 'a' - 'A';
    if (c == ':' || c == '=') {
      c = '_';
    } else if (!IsWordByte(c)) {
      break;
    }
    if (IsDigit(c) && f < 0) f = r;
    // A '_' neither starts nor ends a hex run, so a run may span it.
    if (IsDigit(c) || (c >= 'a' && c <= 'f')) {
      if (h < 0) h = r;
    } else if (c >= 'g' && c <= 'z') {
      h = -1;
    }
    out.push_back(static_cast<char>(c));
  }
  // Past this line cut is at least 1, so out[cut - 1] exists. The length test spares short words:
  // "ab" and "a1" go on, "abc1" ends here.
  if (r == 0 || f == 0 || (h == 0 && len >= 4)) return {};
  Pos cut;
  if (f > 0) {
    // In "user_ab12" f is 7 and h is 5, so cut is 5 and "user_" remains; in "user123" both are 4
    // and a '_' is added.
    cut = (h > 0 && h < f) ? h : f;
  } else {
    cut = (h > 0 && r - h >= 4) ? h : r;
  }
  if (cut == len || out[cut - 1] == '_') {
    out.resize(cut);
  } else {
    out.resize(cut + 1);
    out[cut] = '_';
  }
  return out;
}

}  // namespace qx::digest::internal

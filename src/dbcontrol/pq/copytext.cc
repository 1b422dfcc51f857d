#include "dbcontrol/pq/copytext.h"

namespace qx::pq {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Decodes `raw`, whose every backslash is followed by a byte, onto `out`.
void Unescape(std::string_view raw, std::string* out) {
  for (size_t i = 0; i < raw.size();) {
    char c = raw[i++];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    c = raw[i++];
    switch (c) {
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'v':
        c = '\v';
        break;
      case 'x':
        // Without a hex digit after it the x stands for itself.
        if (i < raw.size() && HexValue(raw[i]) >= 0) {
          int v = HexValue(raw[i++]);
          if (i < raw.size() && HexValue(raw[i]) >= 0) v = v * 16 + HexValue(raw[i++]);
          c = static_cast<char>(v);
        }
        break;
      default:
        if (IsOctal(c)) {
          int v = c - '0';
          for (int k = 0; k < 2 && i < raw.size() && IsOctal(raw[i]); ++k)
            v = v * 8 + raw[i++] - '0';
          c = static_cast<char>(v & 0xff);
        }
        break;
    }
    out->push_back(c);
  }
}

}  // namespace

std::string SplitCopyLine(std::string_view line, std::vector<CopyField>* fields,
                          std::string* scratch) {
  const size_t n = line.size();
  // The common line, numbers and plain texts, in one pass: tabs are only
  // separators. The vector's elements are reused from line to line.
  size_t k = 0;
  auto put = [fields, &k](std::string_view v, bool null) {
    if (k == fields->size()) fields->emplace_back();
    (*fields)[k++] = {v, null};
  };
  const char* const begin = line.data();
  const char* start = begin;
  const char* p = begin;
  for (const char* const end = begin + n; p < end && *p != '\\'; ++p) {
    if (*p == '\t') {
      put(std::string_view(start, static_cast<size_t>(p - start)), false);
      start = p + 1;
    }
  }
  if (p == begin + n) {
    put(std::string_view(start, static_cast<size_t>(p - start)), false);
    fields->resize(k);
    return "";
  }
  k = 0;
  // Decoded fields are never longer than the line, so the scratch is not
  // reallocated while views into it are handed out.
  scratch->clear();
  scratch->reserve(n);
  for (size_t i = 0;;) {
    const size_t from = i;
    bool escaped = false;
    while (i < n && line[i] != '\t') {
      if (line[i] == '\\') {
        if (i + 1 >= n) return "a backslash ends the line";
        escaped = true;
        i += 2;  // an escaped tab belongs to the field
      } else {
        ++i;
      }
    }
    std::string_view raw = line.substr(from, i - from);
    if (raw == "\\N") {
      put({}, true);
    } else if (!escaped) {
      put(raw, false);
    } else {
      const size_t at = scratch->size();
      Unescape(raw, scratch);
      put(std::string_view(scratch->data() + at, scratch->size() - at), false);
    }
    if (i >= n) {
      fields->resize(k);
      return "";
    }
    ++i;  // the tab
  }
}

}  // namespace qx::pq

#include "dbcontrol/pq/copytext.h"

#include <cstring>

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
  fields->clear();
  const size_t n = line.size();
  if (std::memchr(line.data(), '\\', n) == nullptr) {
    // The common line, numbers and plain texts: tabs are only separators.
    for (size_t start = 0;;) {
      const void* tab = std::memchr(line.data() + start, '\t', n - start);
      size_t end = tab ? static_cast<size_t>(static_cast<const char*>(tab) - line.data()) : n;
      fields->push_back({line.substr(start, end - start), false});
      if (tab == nullptr) return "";
      start = end + 1;
    }
  }
  // Decoded fields are never longer than the line, so the scratch is not
  // reallocated while views into it are handed out.
  scratch->clear();
  scratch->reserve(n);
  for (size_t i = 0;;) {
    const size_t start = i;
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
    std::string_view raw = line.substr(start, i - start);
    if (raw == "\\N") {
      fields->push_back({{}, true});
    } else if (!escaped) {
      fields->push_back({raw, false});
    } else {
      const size_t at = scratch->size();
      Unescape(raw, scratch);
      fields->push_back({std::string_view(scratch->data() + at, scratch->size() - at), false});
    }
    if (i >= n) return "";
    ++i;  // the tab
  }
}

}  // namespace qx::pq

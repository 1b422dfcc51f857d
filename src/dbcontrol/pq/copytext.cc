#include "dbcontrol/pq/copytext.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Where a line's fields go: the vector's elements, reused from line to
// line and written through pointers that stay in registers; the vector
// grows only for a line with more fields than any before it.
class FieldWriter {
 public:
  // Writes from the `k`th element on.
  FieldWriter(std::vector<CopyField>* v, size_t k)
      : v_(v), at_(v->data() + k), end_(v->data() + v->size()) {}

  void Put(std::string_view value, bool null) {
    if (at_ == end_) [[unlikely]] {
      const Slots s = Grow(v_, at_);
      at_ = s.at;
      end_ = s.end;
    }
    *at_++ = {value, null};
  }
  size_t written() const { return static_cast<size_t>(at_ - v_->data()); }
  // Drops the slots this line did not fill.
  void Finish() { v_->resize(static_cast<size_t>(at_ - v_->data())); }

 private:
  struct Slots {
    CopyField* at;
    CopyField* end;
  };
  // Out of line, and returning the pointers, so that the writer's own
  // never have their address taken.
  [[gnu::noinline]] static Slots Grow(std::vector<CopyField>* v, CopyField* at) {
    const size_t k = static_cast<size_t>(at - v->data());
    v->resize(std::max<size_t>(2 * k, 16));
    return {v->data() + k, v->data() + v->size()};
  }

  std::vector<CopyField>* v_;
  CopyField* at_;
  CopyField* end_;
};

// The tabs and the backslashes among 16 bytes: bit i is byte i.
struct Marks {
  uint32_t tabs;
  uint32_t escapes;
};

Marks Mark16(const char* p) {
#if defined(__SSE2__)
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return {static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t')))),
          static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))))};
#else
  Marks m{0, 0};
  for (int i = 0; i < 16; ++i) {
    m.tabs |= static_cast<uint32_t>(p[i] == '\t') << i;
    m.escapes |= static_cast<uint32_t>(p[i] == '\\') << i;
  }
  return m;
#endif
}

// The marks of the last `n` (1 to 15) bytes of `line`, which may be
// shorter than 16: never a read past its end.
Marks MarkTail(std::string_view line, size_t n) {
  if (line.size() >= 16) {
    const Marks m = Mark16(line.data() + line.size() - 16);
    const int shift = static_cast<int>(16 - n);
    return {m.tabs >> shift, m.escapes >> shift};
  }
  char block[16] = {};  // zeros are neither tabs nor backslashes
  std::memcpy(block, line.data() + line.size() - n, n);
  return Mark16(block);
}

// Decodes the fields from `from` on, where a backslash may escape a byte,
// after the `k` fields already written. Out of line: the hot loop keeps its
// registers.
[[gnu::noinline]] std::string_view SplitEscaped(std::string_view line, size_t from,
                                                std::vector<CopyField>* fields, size_t k,
                                                std::string* scratch) {
  FieldWriter out(fields, k);
  const size_t n = line.size();
  // Decoded fields are never longer than the line, so the scratch is not
  // reallocated while views into it are handed out.
  scratch->clear();
  scratch->reserve(n);
  for (size_t i = from;;) {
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
      out.Put({}, true);
    } else if (!escaped) {
      out.Put(raw, false);
    } else {
      const size_t at = scratch->size();
      Unescape(raw, scratch);
      out.Put(std::string_view(scratch->data() + at, scratch->size() - at), false);
    }
    if (i >= n) {
      out.Finish();
      return "";
    }
    ++i;  // the tab
  }
}

}  // namespace

std::string_view SplitCopyLine(std::string_view line, std::vector<CopyField>* fields,
                               std::string* scratch) {
  // The common line, numbers and plain texts, 16 bytes at a time: while no
  // backslash shows, tabs are only separators and every field a view.
  FieldWriter out(fields, 0);
  const char* const begin = line.data();
  const size_t n = line.size();
  size_t start = 0;  // of the current field
  size_t i = 0;
  while (i < n) {
    const size_t left = n - i;
    const Marks m = left >= 16 ? Mark16(begin + i) : MarkTail(line, left);
    if (m.escapes != 0) return SplitEscaped(line, start, fields, out.written(), scratch);
    for (uint32_t t = m.tabs; t != 0; t &= t - 1) {
      const size_t tab = i + static_cast<size_t>(std::countr_zero(t));
      out.Put(std::string_view(begin + start, tab - start), false);
      start = tab + 1;
    }
    i += std::min<size_t>(left, 16);
  }
  out.Put(std::string_view(begin + start, n - start), false);
  out.Finish();
  return "";
}

}  // namespace qx::pq

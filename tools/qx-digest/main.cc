// qx-digest: digests statements for tests and benchmarks.
//
// Reads one statement per line from standard input, with "\n", "\t" and
// "\\" standing for a line feed, a tab and a backslash, and prints for each
// a tab-separated line: the query id in 16 hexadecimal digits, the verb,
// the truncated flag and the digest (escaped the same way).
//
//   qx-digest [--flags=BITS] [--delimiters=XY]
//
// BITS is the digest flag set (decimal or 0x hexadecimal; default 0x14, the
// PostgreSQL entry's); XY sets the tag delimiters.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/digest/delimiters.h"
#include "core/digest/digest.h"
#include "core/ident/ident.h"
#include "rt/fmt.h"

namespace {

// Resolves the escapes of the line at p[0..n) in place (the text only
// shrinks); its new length.
size_t UnescapeInPlace(char* p, size_t n) {
  char* const end = p + n;
  char* bs = static_cast<char*>(std::memchr(p, '\\', n));
  if (bs == nullptr) return n;
  char* w = bs;  // the write position
  char* r = bs;  // the read position, at a backslash
  for (;;) {
    if (r + 1 >= end) {
      *w++ = *r++;
      break;
    }
    switch (r[1]) {
      case 'n':
        *w++ = '\n';
        r += 2;
        break;
      case 't':
        *w++ = '\t';
        r += 2;
        break;
      case '\\':
        *w++ = '\\';
        r += 2;
        break;
      default:  // not an escape: the backslash stands for itself
        *w++ = *r++;
        break;
    }
    char* next = static_cast<char*>(std::memchr(r, '\\', static_cast<size_t>(end - r)));
    char* const stop = next != nullptr ? next : end;
    std::memmove(w, r, static_cast<size_t>(stop - r));
    w += stop - r;
    r = stop;
    if (next == nullptr) break;
  }
  return static_cast<size_t>(w - p);
}

// Whether any of the 8 bytes in `v` is a control byte (a line feed or a tab
// among them) or a backslash; such words go to the byte loop. Both tests are
// exact: a byte below 0x20 after the subtraction borrows only when one is.
bool MayNeedEscape(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const uint64_t control = (v - kOnes * 0x20) & ~v;
  const uint64_t x = v ^ (kOnes * '\\');
  const uint64_t backslash = (x - kOnes) & ~x;
  return ((control | backslash) & kHigh) != 0;
}

// Writes `text` at w with line feeds, tabs and backslashes escaped; the end
// of what it wrote (at most twice the text's length).
char* PutEscaped(std::string_view text, char* w) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      if (!MayNeedEscape(v)) {
        std::memcpy(w, &v, 8);
        w += 8;
        p += 8;
        continue;
      }
    }
    for (const char* stop = std::min(p + 8, end); p < stop; ++p) {
      const char c = *p;
      if (c == '\n' || c == '\t' || c == '\\') {
        *w++ = '\\';
        *w++ = c == '\n' ? 'n' : c == '\t' ? 't' : '\\';
      } else {
        *w++ = c;
      }
    }
  }
  return w;
}

// Writes v as 16 lower-case hexadecimal digits at w, two digits per byte.
char* PutHex16(uint64_t v, char* w) {
  static constexpr struct Pairs {
    char d[512];
    constexpr Pairs() : d() {
      constexpr char kHex[] = "0123456789abcdef";
      for (int b = 0; b < 256; ++b) {
        d[2 * b] = kHex[b >> 4];
        d[2 * b + 1] = kHex[b & 0xf];
      }
    }
  } kPairs;
  for (int i = 7; i >= 0; --i, v >>= 8) std::memcpy(w + 2 * i, kPairs.d + 2 * (v & 0xff), 2);
  return w + 16;
}

char* Put(std::string_view s, char* w) {
  std::memcpy(w, s.data(), s.size());
  return w + s.size();
}

void WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::perror("qx-digest: write");
      std::exit(1);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void Usage(std::string_view why) {
  std::fprintf(stderr, "qx-digest: %.*s\nusage: qx-digest [--flags=BITS] [--delimiters=XY]\n",
               static_cast<int>(why.size()), why.data());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t flags = 0x14;
  for (int k = 1; k < argc; ++k) {
    std::string_view arg = argv[k];
    std::string_view name = arg, value;
    bool has_value = false;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name != "--flags" && name != "-flags" && name != "--delimiters" && name != "-delimiters") {
      Usage(qx::rt::Sprintf("unknown argument %q", arg));
    }
    if (!has_value) {
      if (k + 1 >= argc) Usage(qx::rt::Sprintf("%s needs a value", name));
      value = argv[++k];
    }
    if (name.ends_with("flags")) {
      std::string text(value);
      char* end = nullptr;
      unsigned long bits = std::strtoul(text.c_str(), &end, 0);
      if (text.empty() || *end != '\0' || bits > 0xffffffffUL) {
        Usage(qx::rt::Sprintf("invalid flags %q", value));
      }
      flags = static_cast<uint32_t>(bits);
    } else if (qx::rt::Error err = qx::digest::TagDelimiters().Set(value)) {
      Usage(err.message());
    }
  }

  // Large reads and writes, each line digested where it was read: the loop
  // costs little beside the digest itself.
  constexpr size_t kBlock = 1 << 20;
  std::string in(2 * kBlock, '\0');
  // Lines are written straight into out; out[0..used) waits to be written.
  std::string out(2 * kBlock, '\0');
  size_t used = 0;
  size_t start = 0;  // first byte of in not yet consumed
  size_t have = 0;   // end of the bytes read into in
  bool eof = false;
  // Writes the line of one digest.
  auto emit = [&](const qx::digest::DigestResult& r, uint64_t id) {
    // The id, the verb, the flag, the digest escaped and a line feed.
    const size_t need = 16 + 1 + r.verb.size() + 7 + 2 * r.digest.size() + 1;
    if (used + need > out.size()) {
      WriteAll(std::string_view(out.data(), used));
      used = 0;
      if (need > out.size()) out.resize(need);
    }
    char* w = out.data() + used;
    w = PutHex16(id, w);
    *w++ = '\t';
    w = Put(r.verb, w);
    w = Put(r.truncated ? "\ttrue\t" : "\tfalse\t", w);
    w = PutEscaped(r.digest, w);
    *w++ = '\n';
    used = static_cast<size_t>(w - out.data());
    if (used >= kBlock) {
      WriteAll(std::string_view(out.data(), used));
      used = 0;
    }
  };
  std::optional<qx::digest::DigestResult> pending;
  while (!eof) {
    std::memmove(in.data(), in.data() + start, have - start);
    have -= start;
    start = 0;
    if (in.size() - have < kBlock) in.resize(have + kBlock);
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, in.data() + have, kBlock);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      std::perror("qx-digest: read");
      return 1;
    }
    have += static_cast<size_t>(n);
    eof = n == 0;
    char* const base = in.data();
    while (start < have) {
      const void* lf = std::memchr(base + start, '\n', have - start);
      // The last line may lack its line feed.
      if (lf == nullptr && !eof) break;
      const size_t stop =
          lf == nullptr ? have : static_cast<size_t>(static_cast<const char*>(lf) - base);
      const size_t len = UnescapeInPlace(base + start, stop - start);
      qx::digest::DigestResult r = qx::digest::Digest(std::span<char>(base + start, len), flags);
      start = lf == nullptr ? have : stop + 1;
      // Ids two at a time: the two sums run side by side.
      if (!pending) {
        pending = std::move(r);
        continue;
      }
      const std::array<uint64_t, 2> ids = qx::ident::IDsFromStrings(pending->digest, r.digest);
      emit(*pending, ids[0]);
      emit(r, ids[1]);
      pending.reset();
    }
    // The pending digest views bytes that the next read moves.
    if (pending) {
      emit(*pending, qx::ident::IDFromString(pending->digest));
      pending.reset();
    }
  }
  WriteAll(std::string_view(out.data(), used));
  return 0;
}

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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/digest/delimiters.h"
#include "core/digest/digest.h"
#include "core/ident/ident.h"
#include "rt/fmt.h"

namespace {

// Appends `line` to *out with its escapes resolved.
void AppendUnescaped(std::string_view line, std::string* out) {
  for (;;) {
    size_t bs = line.find('\\');
    if (bs == std::string_view::npos || bs + 1 >= line.size()) {
      out->append(line);
      return;
    }
    out->append(line.substr(0, bs));
    switch (line[bs + 1]) {
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case '\\':
        out->push_back('\\');
        break;
      default:  // not an escape: the backslash stands for itself
        out->push_back('\\');
        line.remove_prefix(bs + 1);
        continue;
    }
    line.remove_prefix(bs + 2);
  }
}

void AppendEscaped(std::string_view text, std::string* out) {
  for (;;) {
    size_t special = text.find_first_of("\n\t\\");
    if (special == std::string_view::npos) {
      out->append(text);
      return;
    }
    out->append(text.substr(0, special));
    out->append(text[special] == '\n' ? "\\n" : text[special] == '\t' ? "\\t" : "\\\\");
    text.remove_prefix(special + 1);
  }
}

void AppendHex16(uint64_t v, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[16];
  for (int i = 15; i >= 0; --i, v >>= 4) buf[i] = kHex[v & 0xf];
  out->append(buf, sizeof buf);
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

  // Large reads and writes: the loop costs little beside the digest itself.
  constexpr size_t kBlock = 1 << 20;
  std::string in;
  std::string out;
  std::string text;
  out.reserve(2 * kBlock);
  size_t start = 0;  // first byte of in not yet consumed
  bool eof = false;
  while (!eof) {
    in.erase(0, start);
    start = 0;
    size_t have = in.size();
    in.resize(have + kBlock);
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, in.data() + have, kBlock);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      std::perror("qx-digest: read");
      return 1;
    }
    in.resize(have + static_cast<size_t>(n));
    eof = n == 0;
    for (;;) {
      size_t nl = in.find('\n', start);
      // The last line may lack its line feed.
      if (nl == std::string::npos && !(eof && start < in.size())) break;
      size_t stop = nl == std::string::npos ? in.size() : nl;
      text.clear();
      AppendUnescaped(std::string_view(in).substr(start, stop - start), &text);
      start = nl == std::string::npos ? in.size() : nl + 1;
      qx::digest::DigestResult r = qx::digest::Digest(text, flags);
      AppendHex16(qx::ident::IDFromString(r.digest), &out);
      out.push_back('\t');
      out.append(r.verb);
      out.append(r.truncated ? "\ttrue\t" : "\tfalse\t");
      AppendEscaped(r.digest, &out);
      out.push_back('\n');
      if (out.size() >= kBlock) {
        WriteAll(out);
        out.clear();
      }
    }
  }
  WriteAll(out);
  return 0;
}

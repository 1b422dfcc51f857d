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
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "core/digest/delimiters.h"
#include "core/digest/digest.h"
#include "core/ident/ident.h"
#include "rt/fmt.h"

namespace {

std::string Unescape(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t k = 0; k < line.size(); ++k) {
    if (line[k] == '\\' && k + 1 < line.size()) {
      switch (line[k + 1]) {
        case 'n':
          out.push_back('\n');
          ++k;
          continue;
        case 't':
          out.push_back('\t');
          ++k;
          continue;
        case '\\':
          out.push_back('\\');
          ++k;
          continue;
        default:
          break;
      }
    }
    out.push_back(line[k]);
  }
  return out;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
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

  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    std::string text = Unescape(line);
    qx::digest::DigestResult r = qx::digest::Digest(text, flags);
    uint64_t id = qx::ident::IDFromString(r.digest);
    out = qx::rt::Sprintf("%016x\t%s\t%v\t", id, r.verb, r.truncated);
    out += Escape(r.digest);
    out.push_back('\n');
    std::cout << out;
  }
  return 0;
}

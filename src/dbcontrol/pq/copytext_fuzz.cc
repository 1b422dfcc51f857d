// Arbitrary COPY data, line by line, through the splitter and the plain
// reference reading: any difference between them is a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dbcontrol/pq/copytext_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<qx::pq::CopyField> fields;
  std::string scratch;
  while (true) {
    const size_t end = rest.find('\n');
    // Each line in a buffer of its own size, so that a read past its end
    // is caught.
    const std::string line(rest.substr(0, end));
    const std::string diff = qx::pq::copytext_reference::CopyLineDiff(line, &fields, &scratch);
    if (!diff.empty()) {
      std::fprintf(stderr, "copy line of %zu bytes: %s\n", line.size(), diff.c_str());
      std::abort();
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}

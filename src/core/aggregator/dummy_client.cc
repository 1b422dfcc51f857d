#include "core/aggregator/dummy_client.h"

#include <mutex>

namespace qx::aggregator {

namespace {

// Process-wide by design: a test reads what a loop's own client wrote.
struct Buffer {
  std::mutex mu;
  std::string data;
};

Buffer& B() {
  static Buffer* b = new Buffer();
  return *b;
}

}  // namespace

WriteResult DummyClient::Write(std::string_view buf) {
  Buffer& b = B();
  std::lock_guard<std::mutex> l(b.mu);
  b.data.append(buf);
  if (!buf.empty() && buf.back() != '\n') b.data.push_back('\n');
  return {buf.size(), rt::Error()};
}

std::string DummyBuffer() {
  Buffer& b = B();
  std::lock_guard<std::mutex> l(b.mu);
  return b.data;
}

void ClearDummyBuffer() {
  Buffer& b = B();
  std::lock_guard<std::mutex> l(b.mu);
  b.data.clear();
}

}  // namespace qx::aggregator

// The dummy client: writes go to one process-wide in-memory buffer, each
// ending in a line feed, so that tests can read what a loop sent. Nothing
// in the agent reads the buffer.
#ifndef QX_CORE_AGGREGATOR_DUMMY_CLIENT_H_
#define QX_CORE_AGGREGATOR_DUMMY_CLIENT_H_

#include <string>
#include <string_view>

#include "core/aggregator/client.h"

namespace qx::aggregator {

class DummyClient final : public Client {
 public:
  rt::Error Close() override { return rt::Error(); }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  // Appends buf, then a line feed when buf is not empty and does not end
  // in one.
  WriteResult Write(std::string_view buf) override;
};

// What the dummy clients wrote since the buffer was last emptied.
std::string DummyBuffer();
void ClearDummyBuffer();

}  // namespace qx::aggregator

#endif  // QX_CORE_AGGREGATOR_DUMMY_CLIENT_H_

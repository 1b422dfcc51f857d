// Uploading the server's variables (settings) to the backend without
// hammering it: maps of changed variables arrive on a channel, are merged,
// and are sent about 5 seconds after the last burst (a burst postpones the
// send at most 10 times). A failed upload keeps the variables and retries
// after 300 to 899 seconds.
#ifndef QX_SENDSTUFF_SENDSTUFF_H_
#define QX_SENDSTUFF_SENDSTUFF_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "core/polytick/polytick.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace qx::sendstuff {

using Vars = std::map<std::string, std::string>;

inline constexpr size_t kVarsChannelCapacity = 10;
rt::Chan<Vars> NewVarsCh();

// The backend's variables call (PUT of the host's variables); the API
// client's hosts service implements it. On success the HTTP status code and
// status text.
class VarsClient {
 public:
  virtual ~VarsClient() = default;
  virtual rt::Error ReportVariables(uint64_t host, const Vars& vars, int* status_code,
                                    std::string* status) = 0;
};

// Runs until its subscription's channel closes, or until the variables
// channel has closed and nothing is left to send. `random` draws the
// re-arm offset in [0, 600) (tests pin it).
void SendVarsToAPI(const rt::Chan<Vars>& vars, VarsClient& client, uint64_t host,
                   const polytick::Ticker& ticker, std::function<int()> random = nullptr);

}  // namespace qx::sendstuff

#endif  // QX_SENDSTUFF_SENDSTUFF_H_

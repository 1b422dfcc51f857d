// The time-out connection: a wrapper that gives every read and write of a
// connection a deadline of now + the read/write time-out.
//
// Deadlines are refreshed at most once per second of process uptime and
// direction, which keeps the cost of an operation to one comparison. The
// first read or write that times out closes the wrapped connection (logged
// at INFO); Close after that logs nothing more. Callers' own deadlines are
// ignored: the wrapper alone manages them. Process-wide counters give each
// wrapped connection a serial and track how many are open. One reader and
// one writer may use a wrapper at a time; Close may come from any task.
#ifndef QX_XNET_TIMEOUT_CONN_H_
#define QX_XNET_TIMEOUT_CONN_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "rt/duration.h"
#include "xnet/conn.h"

namespace qx::xnet {

std::unique_ptr<Conn> WrapWithTimeout(std::unique_ptr<Conn> conn, std::string_view address,
                                      rt::Duration rw_timeout);

// Wrapped connections now open.
uint32_t OpenConnCount();

}  // namespace qx::xnet

#endif  // QX_XNET_TIMEOUT_CONN_H_

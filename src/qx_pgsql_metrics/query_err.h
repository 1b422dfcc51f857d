// The event for a collector's query error that the backend should hear
// about: the server has no connection slot left for the agent.
#ifndef QX_MAIN_QUERY_ERR_H_
#define QX_MAIN_QUERY_ERR_H_

#include "api_client/records.h"
#include "rt/chan.h"
#include "rt/error.h"

namespace qx::main {

inline constexpr std::string_view kNoConnectionsEventType = "No PostgreSQL Connections Available";

// For a server error too_many_connections (SQLSTATE 53300) offers a "No
// PostgreSQL Connections Available" event without waiting; a full channel
// only logs a warning. Other errors, and a nil channel, are ignored.
void handleQueryErr(const rt::Error& err, const rt::Chan<api_client::Event>& events);

}  // namespace qx::main

#endif  // QX_MAIN_QUERY_ERR_H_

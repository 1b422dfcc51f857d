// Opening verified PostgreSQL handles from credential maps, and the
// process-wide knowledge that the server is a PgBouncer.
//
// getDB turns one credential map into connection parameters (key/value
// only; no value is ever parsed as a connection string), opens a
// concurrency-limited handle, makes the first connection and, for a
// read-only handle, makes every session of the handle read-only. Every
// handle of the agent is opened here.
//
// PgBouncer is recognised from its refusal of what only PostgreSQL
// understands: the run-time start-up parameters, or SQL on its admin
// console (its error names "SHOW HELP"). From then on no handle sends
// run-time parameters or extra_float_digits, and handles skip the read-only
// set-up and the version query. The flag only ever turns on; any task may
// read or set it.
#ifndef QX_QX_PGSQL_METRICS_CONNECT_DB_H_
#define QX_QX_PGSQL_METRICS_CONNECT_DB_H_

#include <string_view>

#include "common/discovery.h"
#include "dbcontrol/dbcontrol.h"
#include "rt/error.h"

namespace qx::main {

using common::Creds;

// True once PgBouncer was detected.
bool IsPgBouncer();
// Records the detection (logged as "PgBouncer detected (<label>)" the first
// time only) and stops the access layer from sending extra_float_digits.
void detectPgBouncer(std::string_view label);

// The connection parameters of a credential map:
// - sslmode: "sslMode" when "sslEnabled" is exactly "true" and "sslMode" is
//   neither empty nor "disable", with sslcert/sslkey/sslrootcert from the
//   non-empty "sslCert"/"sslKey"/"sslCA"; otherwise "disable" alone;
// - host/port/user/password/dbname from "host"/"port"/"user"/"pass"/"db",
//   each only when not empty (an empty "db" lets the server take the
//   database named like the user); the host defaults to localhost unless
//   PGHOST says otherwise, and an IPv6 address may come in brackets;
// - the run-time statement_timeout of 10000 ms, unless PgBouncer.
pq::Config dbConfig(const Creds& m);

// Opens and verifies a handle for `m`. With `readOnly` each session is put
// into READ COMMITTED READ ONLY; the version query ("connected to
// PostgreSQL server version '%s' as %s") runs unless both `quiet` and
// `readOnly` are set. A handle that fails any step is closed.
rt::Result<dbcontrol::DB> getDB(const Creds& m, bool quiet, bool readOnly);
// The opening and verification behind getDB.
rt::Result<dbcontrol::DB> dbConnect(const pq::Config& cfg, bool quiet, bool readOnly);

}  // namespace qx::main

#endif  // QX_QX_PGSQL_METRICS_CONNECT_DB_H_

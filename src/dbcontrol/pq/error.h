// Errors of the PostgreSQL access layer.
//
// Every error this layer returns is an rt::Error carrying an ErrorInfo
// detail (read it with Info(err)). The kind says what failed, decided from
// the connection's state (resolver result, socket error, libpq status,
// server fields), never from the wording of a message:
//
//   kServer        the server answered with an error; code is its SQLSTATE
//                  and the text reads "pq: " followed by the server message
//   kHostNotFound  the host name did not resolve
//   kRefused       the TCP connect was refused
//   kTimeout       a dial, read or write wait passed its deadline
//   kNetwork       any other failure of the transport (reset, unreachable,
//                  connection closed by the server, TLS set-up)
//   kClient        misuse or a value that cannot be converted (scan errors,
//                  a closed handle, a finished transaction)
#ifndef QX_DBCONTROL_PQ_ERROR_H_
#define QX_DBCONTROL_PQ_ERROR_H_

#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::pq {

enum class ErrorKind { kServer, kHostNotFound, kRefused, kTimeout, kNetwork, kClient };
std::string String(ErrorKind k);

struct ErrorInfo {
  ErrorKind kind = ErrorKind::kClient;
  std::string code;      // SQLSTATE, five characters; empty unless kServer
  std::string severity;  // "ERROR", "FATAL", ...; empty unless kServer
  std::string message;   // the server's primary message, or the failure's text
  std::string detail;
  std::string hint;
};

// The detail of an error of this layer; nullptr for any other error.
const ErrorInfo* Info(const rt::Error& err);
bool IsServerError(const rt::Error& err);
// The SQLSTATE of a server error; "" otherwise.
std::string SQLState(const rt::Error& err);
// The name of the error's kind as the agent's log lines print it: "*pq.Error"
// for server errors, "*net.OpError" for transport failures,
// "*errors.errorString" for everything else.
std::string_view KindName(const rt::Error& err);

// A server error with the given fields.
rt::Error NewServerError(ErrorInfo info);
// An error of a kind other than kServer; `text` is the whole error text.
rt::Error NewError(ErrorKind kind, std::string text);

// Sentinels, compared with Error::Is.
const rt::Error& ErrNoRows();          // "sql: no rows in result set"
const rt::Error& ErrDatabaseClosed();  // "sql: database is closed"
const rt::Error& ErrTxDone();  // "sql: transaction has already been committed or rolled back"

// Reads the server's error out of a connection failure message that libpq
// wrote at verbose verbosity ("... failed: FATAL:  3D000: database \"x\"
// does not exist\nDETAIL:  ...\nLOCATION:  ..."). The last such error in the
// text wins (libpq appends one line per attempt). False when the text holds
// no server error.
bool ParseServerMessage(std::string_view text, ErrorInfo* out);

}  // namespace qx::pq

#endif  // QX_DBCONTROL_PQ_ERROR_H_

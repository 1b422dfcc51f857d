/*
 * Builds the layer's errors and reads them back. NewServerError and NewError attach an ErrorInfo
 * to an rt::Error, and the query functions find it again through Info, so callers decide by kind
 * and code instead of by text. ParseServerMessage covers the case where only libpq's message text
 * is at hand and takes the server's fields out of it.
 */
#include "dbcontrol/pq/error.h"

#include <utility>

namespace qx::pq {

std::string String(ErrorKind k) {
  switch (k) {
    case ErrorKind::kServer:
      return "server";
    case ErrorKind::kHostNotFound:
      return "host not found";
    case ErrorKind::kRefused:
      return "connection refused";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kNetwork:
      return "network";
    case ErrorKind::kClient:
      return "client";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new kind is left out.
  return "unknown";
}

const ErrorInfo* Info(const rt::Error& err) { return err.As<ErrorInfo>(); }

bool IsServerError(const rt::Error& err) {
  const ErrorInfo* i = Info(err);
  return i != nullptr && i->kind == ErrorKind::kServer;
}

// A client or transport error gives "", the same as an error from another layer, so "" does not
// mean success.
std::string SQLState(const rt::Error& err) {
  return IsServerError(err) ? Info(err)->code : std::string();
}

std::string_view KindName(const rt::Error& err) {
  const ErrorInfo* i = Info(err);
  if (i == nullptr) return rt::Error::kGoTypeName;
  switch (i->kind) {
    case ErrorKind::kServer:
      return "*pq.Error";
    case ErrorKind::kHostNotFound:
    case ErrorKind::kRefused:
    case ErrorKind::kTimeout:
    case ErrorKind::kNetwork:
      return "*net.OpError";
    // Client errors share the name given to errors without an ErrorInfo.
    case ErrorKind::kClient:
      break;
  }
  return rt::Error::kGoTypeName;
}

rt::Error NewServerError(ErrorInfo info) {
  info.kind = ErrorKind::kServer;
  // Built before `info` is moved away. Only the error text gets the prefix; info.message keeps the
  // server's own words.
  std::string text = "pq: " + info.message;
  return rt::Error::WithDetail(std::move(text), std::move(info));
}

rt::Error NewError(ErrorKind kind, std::string text) {
  ErrorInfo info;
  info.kind = kind;
  info.message = text;
  return rt::Error::WithDetail(std::move(text), std::move(info));
}

// One object for the whole run, built on first use, which gives Error::Is a fixed value to compare
// with. The two below work the same way.
const rt::Error& ErrNoRows() {
  static const rt::Error e = NewError(ErrorKind::kClient, "sql: no rows in result set");
  return e;
}

const rt::Error& ErrDatabaseClosed() {
  static const rt::Error e = NewError(ErrorKind::kClient, "sql: database is closed");
  return e;
}

const rt::Error& ErrTxDone() {
  static const rt::Error e =
      NewError(ErrorKind::kClient, "sql: transaction has already been committed or rolled back");
  return e;
}

namespace {

bool IsSQLStateChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// True when `text` at `i` reads ":  XXXXX: ", the way libpq's verbose form
// puts the SQLSTATE between the severity and the message.
bool CodeAt(std::string_view text, size_t i) {
  // The pattern is 10 bytes long: three for ":  ", five for the code and two for ": ".
  if (i + 10 > text.size() || text.compare(i, 3, ":  ") != 0) return false;
  for (size_t k = i + 3; k < i + 8; ++k) {
    if (!IsSQLStateChar(text[k])) return false;
  }
  return text.compare(i + 8, 2, ": ") == 0;
}

std::string_view LineAt(std::string_view text, size_t from) {
  size_t end = text.find('\n', from);
  return text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
}

}  // namespace

// Finds the last SQLSTATE and works outwards from it. In "failed: FATAL:  3D000: no database",
// `at` is the colon after FATAL, the code starts at at + 3 and the message at at + 10. `*out` is
// left alone when no code is found.
bool ParseServerMessage(std::string_view text, ErrorInfo* out) {
  size_t at = std::string_view::npos;
  // Lines such as "DETAIL:  ..." hold the same separator, so each hit also has to pass CodeAt.
  for (size_t i = text.find(":  "); i != std::string_view::npos; i = text.find(":  ", i + 1)) {
    if (CodeAt(text, i)) at = i;
  }
  if (at == std::string_view::npos) return false;
  ErrorInfo info;
  info.kind = ErrorKind::kServer;
  // Walks back to the space or line break before the severity, which leaves "FATAL" without the
  // text in front of it.
  size_t sev = at;
  while (sev > 0 && text[sev - 1] != ' ' && text[sev - 1] != '\n') --sev;
  info.severity = std::string(text.substr(sev, at - sev));
  info.code = std::string(text.substr(at + 3, 5));
  std::string_view msg = LineAt(text, at + 10);
  info.message = std::string(msg);
  // At the top of each round `pos` is on a line break, and adding the line's length puts it on the
  // next one or at the end. Lines other than DETAIL and HINT, such as LOCATION, are passed over.
  for (size_t pos = at + 10 + msg.size(); pos < text.size();) {
    ++pos;  // the line break
    std::string_view line = LineAt(text, pos);
    if (line.starts_with("DETAIL:  ")) {
      info.detail = std::string(line.substr(9));
    } else if (line.starts_with("HINT:  ")) {
      info.hint = std::string(line.substr(7));
    }
    pos += line.size();
  }
  *out = std::move(info);
  return true;
}

}  // namespace qx::pq

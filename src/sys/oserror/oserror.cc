/*
 * Builds error texts from an errno value passed in by the caller. PathError and SyscallError put
 * the operation in front of the text from ErrnoText.
 */
#include "sys/oserror/oserror.h"

#include <cctype>
#include <cstring>

namespace qx::oserror {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  // std::tolower is undefined for a negative char, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

rt::Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(errnum);
  return rt::Error::New(std::move(msg));
}

rt::Error SyscallError(std::string_view op, int errnum) {
  std::string msg(op);
  msg += ": ";
  msg += ErrnoText(errnum);
  return rt::Error::New(std::move(msg));
}

}  // namespace qx::oserror

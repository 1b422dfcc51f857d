// Errors of system calls in the wording the agent's log lines use, the
// operation and path first and then the lower-case system text:
//
//   open /var/lock/quorlax/x: permission denied
//
// Only the text is built here; no code or detail is attached.
#ifndef QX_SYS_OSERROR_OSERROR_H_
#define QX_SYS_OSERROR_OSERROR_H_

#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::oserror {

// The system's text for `errnum` with its first letter in lower case.
std::string ErrnoText(int errnum);

// "op path: text".
rt::Error PathError(std::string_view op, std::string_view path, int errnum);

// "op: text".
rt::Error SyscallError(std::string_view op, int errnum);

}  // namespace qx::oserror

#endif  // QX_SYS_OSERROR_OSERROR_H_

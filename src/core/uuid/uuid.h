// Random tokens: 16 bytes from the system's cryptographic random source as
// 32 lower-case hexadecimal characters, used as event ids and file names.
// A source that cannot deliver is a panic: a token of zero bytes would
// repeat. Safe to call from any task.
#ifndef QX_CORE_UUID_UUID_H_
#define QX_CORE_UUID_UUID_H_

#include <string>

namespace qx::uuid {

std::string Rand();

}  // namespace qx::uuid

#endif  // QX_CORE_UUID_UUID_H_

// Exit statuses of the program, as supervisors and scripts read them.
#ifndef QX_MAIN_EXIT_CODES_H_
#define QX_MAIN_EXIT_CODES_H_

namespace qx::main {

inline constexpr int kExitOK = 0;     // interrupt handled; help, version, notices
inline constexpr int kExitFatal = 1;  // any fatal call of the logger
inline constexpr int kExitNoDatabase =
    2;                                   // no connection while the stored configuration is not used
inline constexpr int kExitNoToken = 3;   // empty api-token
inline constexpr int kExitBadProxy = 4;  // unusable proxy-uri
inline constexpr int kExitLocked = 5;    // single-instance lock not taken
inline constexpr int kExitNoStoredConfig = 7;  // stored configuration could not be fetched
inline constexpr int kExitPanic = 125;         // a panic reached the top-level catcher

}  // namespace qx::main

#endif  // QX_MAIN_EXIT_CODES_H_

// The entry's start-up sequence. It never returns in normal operation: the
// process ends through the interrupt handler or a fatal exit.
#ifndef QX_MAIN_ENTRY_H_
#define QX_MAIN_ENTRY_H_

namespace qx::main {

// The host type put in place of "%t" in the credentials file name.
inline constexpr const char* kHostType = "pgsql";
inline constexpr const char* kProgramName = "qx-pgsql-metrics";

void Run(int argc, char** argv);

}  // namespace qx::main

#endif  // QX_MAIN_ENTRY_H_

// Whether the agent runs as the child of a supervisor process of the same
// product family. The supervisor marks its children with a non-empty
// __QX_SUPERVISOR in their environment; such a child leaves the
// single-instance lock to the supervisor.
#ifndef QX_OPTIONS_SUPERVISOR_H_
#define QX_OPTIONS_SUPERVISOR_H_

namespace qx::options {

// True when __QX_SUPERVISOR is set to a non-empty value (read at each call).
bool IsSupervisorChild();

}  // namespace qx::options

#endif  // QX_OPTIONS_SUPERVISOR_H_

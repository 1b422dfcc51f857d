#include "qx_pgsql_metrics/exit_hook.h"

#include "qx_pgsql_metrics/channels.h"
#include "rt/task.h"

namespace qx::main {

rt::Chan<int> NewCompletionChannel() {
  rt::Chan<int> ch(kCompletionCapacity);
  ch.Send(1);
  return ch;
}

bool RunExitHook(ExitHookDeps& deps, signals::Progress* progress) {
  // The link is closed in parallel with the first steps; it may take the
  // peer a moment to let go.
  rt::Chan<int> link_closed(0);
  rt::Go("closeLink", [close = deps.close_link, link_closed] {
    if (close) close();
    link_closed.Close();
  });
  progress->Set("ticker");
  if (deps.stop_ticker) deps.stop_ticker();
  deps.cancel_connect_to_db.Close();
  if (deps.wait_ticker) deps.wait_ticker();
  if (deps.close_digest_queue) deps.close_digest_queue();
  progress->Set("connectionSevered");
  link_closed.Recv();
  if (deps.close_query_samples) deps.close_query_samples();
  progress->Set("handleSamples");
  deps.handle_samples_exited.Recv();
  if (deps.close_metrics) deps.close_metrics();
  progress->Set("sendToAggrExited");
  deps.send_to_aggr_exited.Recv();
  progress->Set("exitedConnectToDB");
  deps.exited_connect_to_db.Recv();
  return true;
}

}  // namespace qx::main

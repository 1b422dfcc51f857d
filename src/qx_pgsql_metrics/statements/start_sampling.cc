/*
 * Gathers the sampling settings from the global options, then runs the activity sampler in a named
 * task. The task begins a check-in, builds the filter chain, subscribes to the ticker and stays in
 * GetSamples until that returns.
 */
#include "qx_pgsql_metrics/statements/start_sampling.h"

#include <memory>

#include "dbagent/options.h"
#include "log/log.h"
#include "metricagent/options.h"
#include "metricagent/robust.h"
#include "metricagent/settings.h"
#include "queryagent/samplechain/samplechain.h"
#include "qx_pgsql_metrics/process_values.h"
#include "qx_pgsql_metrics/statements/sampling.h"

namespace qx::main {

void StartActivitySampling(const TaskContext& ctx) {
  const metricagent::Options& mo = metricagent::GlobalOptions();
  // Sampling that is switched off still needs this task when dyn_sample_text is on, so both
  // options are tested.
  if (mo.disable_sampling && !mo.dyn_sample_text) return;
  const dbagent::Options& dbo = dbagent::GlobalOptions();
  statements::SamplingSettings settings;
  settings.host = ctx.host;
  settings.max_sample_length = static_cast<size_t>(dbo.max_sample_length);
  settings.max_important_sample_length = static_cast<size_t>(dbo.max_important_sample_length);
  settings.track_activity_query_size = &TrackActivityQuerySize();
  // The start-up condition is evaluated again on each call through a reference to the global
  // options, so a later change to either one is seen.
  settings.skip = [&mo] { return mo.disable_sampling && !mo.dyn_sample_text; };
  const samplechain::Settings chain_settings = samplechain::FromOptions(dbo);
  metricagent::GoRobust(
      "GetSamples", [db = ctx.db, ticker = ctx.ticker, samples = ctx.ch.query_samples,
                     feature = ctx.feats.query_samples, settings, chain_settings] {
        auto state = checkin::Start("GetSamples");
        if (feature) feature->MirrorCheckin(state);
        // The guard lives until the task ends, so it covers the early return below as well as the
        // normal end.
        checkin::ExitGuard exit(state);
        // The sizes were checked at start-up: a chain can always be made here.
        auto chain = samplechain::New(chain_settings, &metricagent::ProcessSettings().filter);
        if (!chain.ok()) {
          log::Warnln("GetSamples unable to build its filters:", chain.error());
          state->Error("");
          return;
        }
        polytick::Subscriber sub = ticker.Subscribe(state->Name());
        statements::GetSamples(sub.C(), *db, samples, *chain, settings, *state);
        sub.Unsubscribe();
      });
}

}  // namespace qx::main

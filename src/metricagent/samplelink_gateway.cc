/*
 * Swaps the sensitive parts of a batch for gateway hashes in two passes. The first moves texts,
 * plans and explain errors out of the samples into one request, and the second writes each
 * returned hash into the sample at the same position.
 */
#include "metricagent/samplelink_gateway.h"

#include <string>
#include <utility>

#include "log/log.h"

namespace qx::metricagent {
namespace {

// Moves what the gateway keeps from *s into *out; false when nothing moved.
bool MoveToGateway(api_client::QuerySample* s, client::QuerySample* out) {
  bool moved = false;
  if (s->Text && !s->Text->empty()) {
    out->Text = std::move(*s->Text);
    s->Text.reset();
    moved = true;
  }
  if (s->Plan && !s->Plan->empty()) {
    out->Plan.text = std::move(*s->Plan);
    s->Plan.reset();
    moved = true;
  }
  // The whole ExplainError goes once its message has moved, not the message alone.
  if (s->ExplainError && !s->ExplainError->Message.empty()) {
    out->PlanErrMsg = std::move(s->ExplainError->Message);
    s->ExplainError.reset();
    moved = true;
  }
  return moved;
}

}  // namespace

void preProcessSecGwSamples(std::vector<QuerySampleRef>& batch, client::QueriesService* gateway) {
  if (gateway == nullptr) return;
  std::vector<client::QuerySample> stored;
  std::vector<api_client::QuerySample*> hashed;  // the samples in `stored`, same order
  for (const QuerySampleRef& s : batch) {
    client::QuerySample g;
    // A null sample, or one with nothing to move, takes no slot, so `stored` and `hashed` stay in
    // step.
    if (s == nullptr || !MoveToGateway(s.get(), &g)) continue;
    stored.push_back(std::move(g));
    hashed.push_back(s.get());
  }
  if (stored.empty()) return;

  auto reply = gateway->SaveSamples(stored);
  const std::vector<client::SampleID>& hashes = reply.value.SampleIds;
  // Hashes are matched by position, so a reply of another length cannot be assigned and counts as
  // a failure.
  if (reply.error || hashes.size() != stored.size()) {
    log::Warnf("SG SaveSamples failed [%d/%d]: %v", stored.size(), hashes.size(), reply.error);
    return;
  }
  for (size_t i = 0; i < hashed.size(); ++i) {
    // The hash goes into Text even when only a plan or an error message was moved.
    hashed[i]->Text = kGatewayTextPrefix + hashes[i];
  }
}

}  // namespace qx::metricagent

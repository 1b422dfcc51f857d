/*
 * Feeds observations to all models and picks among them by coverage, then by squared error.
 */
#include "afd/model/optimizer/optimizer.h"

namespace qx::afd::optimizer {

const rt::Error kWarmingUp = rt::Error::New("optimizer: warming up");
const rt::Error kAllModelsUnsuitable = rt::Error::New("optimizer: all models unsuitable");

void Optimizer::Update(double x) {
  for (auto& m : models_) m->Update(x);
  ++observed_;
}

rt::Result<const model::Model*> Optimizer::Select() const {
  // The 31st update is the first that allows a choice.
  if (observed_ <= 30) return kWarmingUp;
  const model::Model* best = nullptr;
  for (const auto& m : models_) {
    // Negated so that a NaN coverage is skipped as well.
    if (!(m->Coverage() > coverage_threshold_)) continue;
    if (best == nullptr || m->SquareError() < best->SquareError()) best = m.get();
  }
  if (best == nullptr) return kAllModelsUnsuitable;
  return best;
}

}  // namespace qx::afd::optimizer

// Keeps a grid of forecasting models side by side, feeds them every
// observation and picks, for each decision, the model that has forecast the
// series best so far: among the models whose coverage exceeds a threshold,
// the one with the smallest squared error (ties keep the earlier model).
// Nothing can be chosen during the first 30 observations.
//
// The optimizer owns its models. Not safe for concurrent use.
#ifndef QX_AFD_MODEL_OPTIMIZER_OPTIMIZER_H_
#define QX_AFD_MODEL_OPTIMIZER_OPTIMIZER_H_

#include <memory>
#include <vector>

#include "afd/model/model.h"
#include "rt/error.h"

namespace qx::afd::optimizer {

// The two reasons Select gives no model; process-wide, comparable by identity.
extern const rt::Error kWarmingUp;            // "optimizer: warming up"
extern const rt::Error kAllModelsUnsuitable;  // "optimizer: all models unsuitable"

class Optimizer {
 public:
  Optimizer(double coverage_threshold, std::vector<std::unique_ptr<model::Model>> models)
      : coverage_threshold_(coverage_threshold), models_(std::move(models)) {}

  // Feeds x to every model in list order.
  void Update(double x);
  // The chosen model (owned by the optimizer), or one of the two errors.
  rt::Result<const model::Model*> Select() const;

  const std::vector<std::unique_ptr<model::Model>>& Models() const { return models_; }

 private:
  double coverage_threshold_;
  std::vector<std::unique_ptr<model::Model>> models_;
  int observed_ = 0;
};

}  // namespace qx::afd::optimizer

#endif  // QX_AFD_MODEL_OPTIMIZER_OPTIMIZER_H_

// A forecasting model: learns a series one observation at a time and says
// where it expects the next one. The fault detectors judge each observation
// against the model chosen by an optimizer before the model learns it.
#ifndef QX_AFD_MODEL_MODEL_H_
#define QX_AFD_MODEL_MODEL_H_

#include <string>

#include "afd/model/interval/interval.h"

namespace qx::afd::model {

class Model {
 public:
  virtual ~Model() = default;
  // The smoothed share of observations that fell inside the interval.
  virtual double Coverage() const = 0;
  // The smoothed level of the series.
  virtual double Mean() const = 0;
  // Where the next observation is expected.
  virtual interval::Interval PredictionInterval() const = 0;
  // The smoothed squared forecast error.
  virtual double SquareError() const = 0;
  virtual void Update(double x) = 0;
  // The parameters and state, for diagnostics.
  virtual std::string String() const = 0;
};

}  // namespace qx::afd::model

#endif  // QX_AFD_MODEL_MODEL_H_

// The exponentially weighted forecasting model: a smoothed level, an
// optional smoothed trend, and separate smoothed squared errors for
// observations above and below the forecast, which give an asymmetric
// prediction interval. Not-a-number marks the parts not yet learnt: the
// level until the first observation, trend and errors until the second.
//
// Not the foundation's moving averages (src/ewma): this model lives in the
// fault-detection library and is evaluated exactly as written (IEEE 754, one
// rounding per operation) so that every build decides alike.
#ifndef QX_AFD_MODEL_EWMA_EWMA_H_
#define QX_AFD_MODEL_EWMA_EWMA_H_

#include <limits>
#include <string>

#include "afd/model/model.h"

namespace qx::afd::ewma {

class Model final : public model::Model {
 public:
  // alpha: level smoothing, also the weight of the newest hit in the
  // coverage; beta: trend smoothing (0: no trend); error_decay: smoothing of
  // the squared errors; multiplier: interval width in whole error deviations.
  Model(double alpha, double beta, double error_decay, double multiplier)
      : alpha_(alpha), beta_(beta), error_decay_(error_decay), multiplier_(multiplier) {}

  double Coverage() const override { return coverage_proportion_; }
  double Mean() const override { return level_value_; }
  interval::Interval PredictionInterval() const override;
  double SquareError() const override { return error_value_below_ + error_value_above_; }
  void Update(double x) override;
  // "(a=…, b=…, m=…){l=… t=… e=(…, …) c=…}", four decimals each.
  std::string String() const override;

 private:
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  double alpha_;
  double beta_;
  double error_decay_;
  double level_value_ = kNaN;
  double trend_value_ = kNaN;
  double error_value_below_ = kNaN;
  double error_value_above_ = kNaN;
  double coverage_proportion_ = 0;
  double multiplier_;
};

}  // namespace qx::afd::ewma

#endif  // QX_AFD_MODEL_EWMA_EWMA_H_

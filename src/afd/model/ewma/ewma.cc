#include "afd/model/ewma/ewma.h"

#include <cmath>

#include "rt/fmt.h"

namespace qx::afd::ewma {

interval::Interval Model::PredictionInterval() const {
  double f = level_value_ + trend_value_;
  // The deviation is rounded up to a whole number before it is widened.
  double wb = multiplier_ * std::ceil(std::sqrt(error_value_below_));
  double wa = multiplier_ * std::ceil(std::sqrt(error_value_above_));
  return interval::Interval(std::floor(f - wb), std::ceil(f + wa));
}

void Model::Update(double x) {
  if (std::isnan(level_value_)) {
    level_value_ = x;
    return;
  }
  if (std::isnan(trend_value_)) {
    // The interval is not a number yet, so this observation is a miss.
    double hit = PredictionInterval().Contains(x) ? 1 : 0;
    coverage_proportion_ = alpha_ * hit + (1 - alpha_) * coverage_proportion_;
    double d = level_value_ - x;
    error_value_above_ = d * d;
    error_value_below_ = d * d;
    level_value_ = alpha_ * x + (1 - alpha_) * level_value_;
    trend_value_ = beta_ == 0 ? 0 : beta_ * (x - level_value_);
    return;
  }
  // Coverage is judged against the forecast made before x is learnt.
  double hit = PredictionInterval().Contains(x) ? 1 : 0;
  coverage_proportion_ = alpha_ * hit + (1 - alpha_) * coverage_proportion_;
  double f = level_value_ + trend_value_;
  double level = alpha_ * x + (1 - alpha_) * f;
  double trend = beta_ * (level - level_value_) + (1 - beta_) * trend_value_;
  double d = f - x;
  double e = d * d;
  if (x > f) {
    error_value_above_ = error_decay_ * e + (1 - error_decay_) * error_value_above_;
  } else {  // also when x is not a number
    error_value_below_ = error_decay_ * e + (1 - error_decay_) * error_value_below_;
  }
  level_value_ = level;
  trend_value_ = trend;
}

std::string Model::String() const {
  return rt::Sprintf("(a=%0.4f, b=%0.4f, m=%0.4f){l=%0.4f t=%0.4f e=(%0.4f, %0.4f) c=%0.4f}",
                     alpha_, beta_, multiplier_, level_value_, trend_value_, error_value_below_,
                     error_value_above_, coverage_proportion_);
}

}  // namespace qx::afd::ewma

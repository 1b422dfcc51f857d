/*
 * Both averages move by sample * decay + average * (1 - decay) and differ in how they find their
 * first average.
 */
#include "ewma/ewma.h"

namespace qx::ewma {
namespace {

constexpr double kAge = 30;
constexpr double kDecay = 2 / (kAge + 1);
constexpr uint8_t kWarmupSamples = 10;

}  // namespace

void SimpleEWMA::Add(double sample) {
  // An average of exactly 0, even one given by Set, is replaced by the next sample.
  if (value_ == 0) {
    value_ = sample;
  } else {
    value_ = sample * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double sample) {
  if (count_ < kWarmupSamples) {
    ++count_;
    value_ += sample;
    return;
  }
  if (count_ == kWarmupSamples) {
    count_ = kWarmupSamples + 1;
    // The eleventh sample turns the sum into the mean, then is blended in below.
    value_ /= kWarmupSamples;
  }
  value_ = sample * decay_ + value_ * (1 - decay_);
}

void VariableEWMA::Set(double value) {
  value_ = value;
  // Skips the division in Add, which would shrink the value just set.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

double VariableEWMA::Value() const { return count_ <= kWarmupSamples ? 0 : value_; }

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == kAge) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(*age);
}

}  // namespace qx::ewma

// Exponentially weighted moving averages.
//
// SimpleEWMA has a fixed age of 30 samples and takes its first sample as
// the average. VariableEWMA has any age; it reads 0 during a warm-up of 10
// samples and then starts from their mean. NewMovingAverage picks one by
// age. Not safe for concurrent use; the averages read no clock.
#ifndef QX_EWMA_EWMA_H_
#define QX_EWMA_EWMA_H_

#include <cstdint>
#include <memory>
#include <optional>

namespace qx::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double sample) = 0;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double sample) override;
  void Set(double value) override { value_ = value; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;  // 0 means no sample yet
};

class VariableEWMA final : public MovingAverage {
 public:
  // decay is 2/(age+1).
  explicit VariableEWMA(double age) : decay_(2 / (age + 1)) {}
  void Add(double sample) override;
  void Set(double value) override;
  double Value() const override;

 private:
  double decay_;
  double value_ = 0;   // the running sum during the warm-up
  uint8_t count_ = 0;  // samples seen during the warm-up; 11 once it is over
};

// A SimpleEWMA without an age or for an age of exactly 30, else a
// VariableEWMA of that age.
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace qx::ewma

#endif  // QX_EWMA_EWMA_H_

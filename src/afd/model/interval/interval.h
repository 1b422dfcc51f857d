// A closed interval [lower, upper] of doubles: the range a forecasting model
// expects the next observation in. A not-a-number bound makes every
// comparison false, so such an interval contains nothing and has nothing
// above or below it.
#ifndef QX_AFD_MODEL_INTERVAL_INTERVAL_H_
#define QX_AFD_MODEL_INTERVAL_INTERVAL_H_

#include <string>

namespace qx::afd::interval {

class Interval {
 public:
  Interval() = default;
  Interval(double lower, double upper) : lower_(lower), upper_(upper) {}

  double Lower() const { return lower_; }
  double Upper() const { return upper_; }
  bool Contains(double x) const { return lower_ <= x && x <= upper_; }
  bool Above(double x) const { return x > upper_; }
  bool Below(double x) const { return x < lower_; }
  // "(%f, %f)": six decimals each.
  std::string String() const;

 private:
  double lower_ = 0;
  double upper_ = 0;
};

}  // namespace qx::afd::interval

#endif  // QX_AFD_MODEL_INTERVAL_INTERVAL_H_

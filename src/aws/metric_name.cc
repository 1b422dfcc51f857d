/*
 * Turns CloudWatch names into dotted lower-case ones in a single pass over each part.
 * CwToQXMetricName starts from the prefix and lets AppendPart add the parts to the same string.
 * AppendPart decides on each '_' from the class of the previous byte and up to two bytes ahead.
 */
#include "aws/metric_name.h"

namespace qx::aws {
namespace {

// kNone marks the start of a part or a separator just handled, so no second '_' follows.
enum class Class { kNone, kUpper, kLower, kDigit };

// Plain ASCII ranges: the result does not depend on the locale, and bytes of multi-byte characters
// count as separators.
bool Upper(char c) { return c >= 'A' && c <= 'Z'; }
bool Lower(char c) { return c >= 'a' && c <= 'z'; }
bool Digit(char c) { return c >= '0' && c <= '9'; }

void AppendPart(std::string* out, std::string_view part) {
  if (!out->empty()) out->push_back('.');
  const size_t start = out->size();
  Class last = Class::kNone;
  bool separators = true;
  for (size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (Upper(c)) {
      bool next_lower = i + 1 < part.size() && Lower(part[i + 1]);
      // Keeps a closing plural on its acronym: in "IDs" the 'D' is followed by a lower-case letter
      // but gets no '_'.
      bool final_s = i + 2 == part.size() && part[i + 1] == 's';
      if (separators &&
          (last == Class::kLower || (last == Class::kUpper && next_lower && !final_s))) {
        // In "CPUUtilization" the second 'U' follows an upper-case letter and precedes 't', which
        // gives "cpu_utilization".
        out->push_back('_');
        // "IOsPS" is one word ("iosps").
        if (part.substr(i) == "IOsPS") separators = false;
      }
      out->push_back(static_cast<char>(c - 'A' + 'a'));
      last = Class::kUpper;
    } else if (Lower(c)) {
      out->push_back(c);
      last = Class::kLower;
    } else if (Digit(c)) {
      out->push_back(c);
      last = Class::kDigit;
    } else {
      if (last != Class::kNone) out->push_back('_');
      last = Class::kNone;
    }
  }
  // The bound on `start` keeps the trim inside this part, so text written earlier is not touched.
  if (out->size() > start && out->back() == '_') out->pop_back();
}

}  // namespace

std::string CwToQXMetricName(std::string_view prefix, std::string_view ns,
                             std::string_view metric) {
  std::string out(prefix);
  if (!ns.empty()) AppendPart(&out, ns);
  AppendPart(&out, metric);
  return out;
}

}  // namespace qx::aws

#include "dbcontrol/pq/value.h"

#include <charconv>
#include <system_error>

namespace qx::pq {
namespace {

template <typename T>
std::string ParseNumber(std::string_view v, std::string_view type, T* out) {
  T x{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec == std::errc::result_out_of_range) {
    return rt::Sprintf("converting %q to %s: value out of range", v, type);
  }
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
    return rt::Sprintf("converting %q to %s: invalid syntax", v, type);
  }
  *out = x;
  return "";
}

}  // namespace

std::string ScanBool(std::string_view v, bool* out) {
  // The server writes "t" and "f"; the other spellings are those people
  // write in queries that return booleans as text.
  for (std::string_view t : {"t", "true", "1", "T", "TRUE", "True"}) {
    if (v == t) {
      *out = true;
      return "";
    }
  }
  for (std::string_view f : {"f", "false", "0", "F", "FALSE", "False"}) {
    if (v == f) {
      *out = false;
      return "";
    }
  }
  return rt::Sprintf("converting %q to bool: invalid syntax", v);
}

std::string ScanDouble(std::string_view v, double* out) { return ParseNumber(v, "float64", out); }
std::string ScanInt64(std::string_view v, int64_t* out) { return ParseNumber(v, "int64", out); }
std::string ScanUint64(std::string_view v, uint64_t* out) { return ParseNumber(v, "uint64", out); }

}  // namespace qx::pq

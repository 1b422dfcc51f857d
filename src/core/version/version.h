// Version numbers major.minor.patch, each 0 to 9999, held in their normal
// text form ("9.6.3"). Used to compare a server's version with thresholds
// written in the code. The default value orders as 0.0.0.
//
// New parses strictly (exactly three numbers); NewGeneric reads the
// leading digits and dots of a server's version text ("11beta2" is
// 11.0.0). Errors read "invalid version string '<text>'".
#ifndef QX_CORE_VERSION_VERSION_H_
#define QX_CORE_VERSION_VERSION_H_

#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::version {

class Version {
 public:
  static constexpr std::string_view kGoTypeName = "version.Version";

  Version() = default;

  const std::string& String() const { return text_; }
  // Each number zero-padded to 4 digits: "0001.0002.0003". Texts of this
  // form sort in numeric order.
  std::string Padded() const;
  bool LessThan(const Version& other) const;
  bool GreaterThan(const Version& other) const;

 private:
  friend rt::Result<Version> New(std::string_view text);
  friend rt::Result<Version> NewGeneric(std::string_view text);
  explicit Version(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

rt::Result<Version> New(std::string_view text);
rt::Result<Version> NewGeneric(std::string_view text);
// New for texts fixed in the code: a panic when it does not parse.
Version Must(std::string_view text);

// 1 when a orders after b, -1 before, 0 equal.
int Compare(const Version& a, const Version& b);

}  // namespace qx::version

#endif  // QX_CORE_VERSION_VERSION_H_

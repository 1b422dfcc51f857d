// Passwords out of connection strings that the server shows as settings
// (primary_conninfo and the like), before they are compared, logged, raised
// as events, stored or sent anywhere.
#ifndef QX_MAIN_SHOWALL_CONNINFO_H_
#define QX_MAIN_SHOWALL_CONNINFO_H_

#include <string>
#include <string_view>

namespace qx::showall {

inline constexpr std::string_view kMasked = "xxxxx";

// True for the settings whose values are connection strings: names ending
// in "conninfo".
bool IsConninfoSetting(std::string_view name);

// `value` with every password replaced by "xxxxx": in key/value form the
// value of keyword password (quoted or not); in URI form (postgresql://,
// postgres://) the password of the user information and any password
// parameter. A value that cannot be read as either becomes "xxxxx" whole;
// the empty text stays empty.
std::string MaskConninfo(std::string_view value);

}  // namespace qx::showall

#endif  // QX_MAIN_SHOWALL_CONNINFO_H_

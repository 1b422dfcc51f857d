// Listen-address bindings of the monitored server (the `binding` option).
//
// ParseBindings turns the option text into a normalised list: either
// "address[,address...]" or "namespace@(address[,address...])". Every
// address is a literal IP address with a port, written in the normal form
// of xnet::GetBindStr ("a.b.c.d:port", "[v6]:port"); host names are not
// accepted, since nothing here resolves names. The list keeps the given
// order and its duplicates.
//
// This platform has no network namespaces: the caller treats a list that
// names one as a fatal set-up error, and SetDefaultNetNamespace does
// nothing. All functions are pure and thread-safe.
#ifndef QX_SYS_PS_PS_H_
#define QX_SYS_PS_PS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::ps {

struct Bindings {
  std::vector<std::string> bind;  // normalised addresses, in the order given
  std::string ns;                 // network namespace; empty when none was given

  // The addresses joined with ","; "" for none.
  std::string GetBinds() const;
};

// The bindings of `text`, or nullopt when any part of it is invalid.
std::optional<Bindings> ParseBindings(std::string_view text);

// Switches to the default network namespace for a database open and
// returns the function that switches back. Both do nothing here.
std::function<void()> SetDefaultNetNamespace();

}  // namespace qx::ps

#endif  // QX_SYS_PS_PS_H_

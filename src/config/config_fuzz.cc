// Feeds arbitrary bytes to the configuration-file reader, and every value
// text it yields to each kind of option value, as a file's keys would reach
// the options.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/flagset.h"
#include "config/jsonfile.h"
#include "config/types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qx::config;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto values = ParseJSONOptions(in);
  if (!values.ok()) return 0;
  int64_t i;
  uint64_t u;
  double f;
  qx::rt::Duration d;
  FlagSet set("fuzz");
  set.Int64Var(&i, "i", 0, "");
  set.Uint64Var(&u, "u", 0, "");
  set.Float64Var(&f, "f", 0, "");
  set.DurationVar(&d, "d", {}, "");
  set.Bool("b", false, "");
  StringSlice slice;
  set.Var(&slice, "l", "");
  for (const auto& [name, text] : *values) {
    for (const char* opt : {"i", "u", "f", "d", "b", "l"}) {
      (void)set.Set(opt, text);
      (void)set.Lookup(opt)->value->String();
    }
  }
  return 0;
}

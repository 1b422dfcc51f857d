/*
 * Splits the prefix list by hand and runs a paging loop for each prefix, with all pages filling
 * one map whose insert refuses to overwrite.
 */
#include "config/parameter_store.h"

namespace qx::config {

rt::Result<std::map<std::string, std::string>> ReadParameterStore(ParameterStoreClient& client,
                                                                  std::string_view prefixes) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // After the last piece `start` becomes size + 1, which ends the loop: "/a,/b" has size 5, giving
  // pieces at 0 and 3, then 6.
  while (start <= prefixes.size()) {
    size_t comma = prefixes.find(',', start);
    if (comma == std::string_view::npos) comma = prefixes.size();
    std::string prefix(prefixes.substr(start, comma - start));
    start = comma + 1;
    if (prefix.empty()) continue;
    if (prefix.back() != '/') prefix += '/';
    // A new input for each prefix starts without the page token of the one before.
    GetParametersByPathInput in;
    in.path = prefix;
    for (;;) {
      auto page = client.GetParametersByPath(in);
      // Values gathered so far are dropped, so the caller gets no partial map.
      if (!page.ok()) return page.error();
      for (const StoredParameter& p : page->parameters) {
        std::string name = p.name;
        if (name.compare(0, prefix.size(), prefix) == 0) name.erase(0, prefix.size());
        out.emplace(name, p.value);  // the first value found wins
      }
      if (page->next_token.empty()) break;
      in.next_token = page->next_token;
    }
  }
  return out;
}

}  // namespace qx::config

// The statement verb of a digest: its first lower-case word after any
// leading blanks, opening parentheses and version comments ("select",
// "with", "insert"); empty when there is none.
#ifndef QX_CORE_DIGEST_VERB_H_
#define QX_CORE_DIGEST_VERB_H_

#include <string_view>

namespace qx::digest {

std::string_view GetVerb(std::string_view digest);

}  // namespace qx::digest

#endif  // QX_CORE_DIGEST_VERB_H_

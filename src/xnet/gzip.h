// gzip in memory, for request bodies and compressed answers.
#ifndef QX_XNET_GZIP_H_
#define QX_XNET_GZIP_H_

#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::xnet {

// `level` -1 is the compressor's default; an invalid level is an error.
rt::Result<std::string> Gzip(std::string_view data, int level = -1);

// Inflates a whole gzip stream into *out. An input cut short gives
// "unexpected EOF" (with what could be inflated in *out), a bad header
// "gzip: invalid header", empty input "EOF".
rt::Error Gunzip(std::string_view data, std::string* out);

}  // namespace qx::xnet

#endif  // QX_XNET_GZIP_H_

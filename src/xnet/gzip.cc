/*
 * Runs zlib over whole buffers held in memory: Gzip compresses in one call into a buffer sized
 * beforehand, while Gunzip, which cannot know the result's size, appends up to 16 KiB at a time.
 */
#include "xnet/gzip.h"

#include <zlib.h>

namespace qx::xnet {

rt::Result<std::string> Gzip(std::string_view data, int level) {
  z_stream z{};
  // Adding 16 to the window bits selects the gzip header and trailer instead of zlib's own.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return rt::Error::New("gzip: invalid compression level: " + std::to_string(level));
  }
  // deflateBound gives an upper limit for the result, so a single Z_FINISH call can complete.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return rt::Error::New("gzip: compression failed");
  return out;
}

rt::Error Gunzip(std::string_view in, std::string* out) {
  out->clear();
  if (in.empty()) return rt::Error::New("EOF");
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return rt::Error::New("gzip: cannot inflate");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  // Input cut short is used up with Z_OK; the next round makes no progress, and its Z_BUF_ERROR
  // ends the loop.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // The fixed part of a gzip header is ten bytes, so a data error before that point is blamed on
  // the header.
  bool header_bad = rc == Z_DATA_ERROR && z.total_out == 0 && z.total_in < 10;
  inflateEnd(&z);
  if (rc == Z_STREAM_END) return rt::Error();
  if (header_bad) return rt::Error::New("gzip: invalid header");
  if (rc == Z_DATA_ERROR) return rt::Error::New("gzip: invalid checksum or data");
  return rt::Error::New("unexpected EOF");
}

}  // namespace qx::xnet

// Feeds arbitrary bytes to the decoder as a stream and reads every value it
// yields through the typed accessors, as a record binding would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "gob/decoder.h"

namespace {

using qx::gob::Value;
using qx::gob::WireType;

// Chooses the accessor from the stream's own type, so reads mostly fit and the input reaches deep
// into the accessors. Predeclared ids have no definition and are told apart by number; kComplex
// and unknown ids fall to Skip.
void Walk(Value& v) {
  const WireType* wt = v.wire_type();
  if (wt == nullptr) {
    switch (v.type()) {
      case qx::gob::kBool:
        v.Bool();
        return;
      case qx::gob::kInt:
        // The 32-bit range lets a larger integer reach the out-of-range error as well.
        v.Int(INT32_MIN, INT32_MAX);
        return;
      case qx::gob::kUint:
        v.Uint();
        return;
      case qx::gob::kFloat:
        v.Float();
        return;
      case qx::gob::kBytes:
        v.Bytes();
        return;
      case qx::gob::kString:
        v.String();
        return;
      case qx::gob::kInterface:
        v.NilInterface();
        return;
      default:
        v.Skip();
        return;
    }
  }
  switch (wt->kind) {
    case WireType::Kind::kStruct:
      v.Struct([](std::string_view, Value& f) { Walk(f); });
      return;
    case WireType::Kind::kArray:
    case WireType::Kind::kSlice:
      v.List([](Value& e) { Walk(e); });
      return;
    case WireType::Kind::kMap:
      v.Map([](Value& k, Value& e) {
        // The key precedes its element on the wire, so it must be walked first.
        Walk(k);
        Walk(e);
      });
      return;
    case WireType::Kind::kGobEncoder:
      v.Skip();
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  // Small reads, so that messages straddle them.
  qx::gob::Decoder dec(
      [&](std::span<char> buf) -> qx::rt::Result<size_t> {
        // Once the input is used up the middle term is 0, which tells the decoder that the stream
        // has ended.
        size_t n = std::min<size_t>({buf.size(), in.size() - pos, 5});
        in.copy(buf.data(), n, pos);
        pos += n;
        return n;
      },
      1 << 16);
  // A clean end is an error too, so the loop stops there or at the first malformed message.
  while (!dec.Decode([](Value& v) { Walk(v); })) {
  }
  return 0;
}

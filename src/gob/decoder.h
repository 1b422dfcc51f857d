// A gob stream decoder for records sent by Go's encoding/gob, reading
// untrusted bytes.
//
//   gob::Decoder dec(read);   // read(buf) -> bytes read, 0 at end of stream
//   rt::Error err = dec.Decode([&](gob::Value& v) {
//     v.Struct([&](std::string_view field, gob::Value& f) {
//       if (field == "Query") rec.query = f.Uint();
//       // fields not read are skipped
//     });
//   });
//
// Type definitions are absorbed as they arrive and may refer to types
// defined later in the stream; a value's types are resolved when it is read.
// The caller matches struct fields by name and reads each with the accessor
// of its local type; a wire type that does not fit is an error. Interface
// values are accepted only when nil: no concrete type names are registered.
//
// Safety: a message may hold at most 16 MiB by default; every length and
// count is checked against the bytes left in its message, and nesting deeper
// than 100 levels is refused. Any malformed input is an error, never a crash.
// The first error sticks: the stream cannot be resynchronised, so every
// later Decode returns it. A clean end between messages gives EndOfStream()
// ("EOF"); an end inside one gives "unexpected EOF".
//
// Not thread-safe; a Value is valid only inside the callback that got it.
#ifndef QX_GOB_DECODER_H_
#define QX_GOB_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gob/wire.h"
#include "rt/error.h"

namespace qx::gob {

inline constexpr size_t kMaxMessage = 16 << 20;
inline constexpr int kMaxDepth = 100;

// The sentinel for a stream that ended cleanly between messages.
const rt::Error& EndOfStream();

// Reads up to buf.size() bytes; 0 means the stream has ended.
using ReadFunc = std::function<rt::Result<size_t>(std::span<char> buf)>;

// A type defined by the stream.
struct WireType {
  enum class Kind { kArray, kSlice, kStruct, kMap, kGobEncoder };
  struct Field {
    std::string name;
    TypeId id = 0;
  };
  Kind kind = Kind::kStruct;
  std::string name;
  TypeId elem = 0;  // array, slice, map
  TypeId key = 0;   // map
  int64_t len = 0;  // array
  std::vector<Field> fields;
};

class Decoder;

// One encoded value inside the current message. Each value is read once,
// by one accessor; on an error the accessors return zero values and the
// decoder keeps the error.
class Value {
 public:
  TypeId type() const { return id_; }
  // The stream's definition of the value's type; nullptr for a predeclared
  // or unknown type.
  const WireType* wire_type() const;
  // The name of the struct field this value belongs to, empty at the top.
  std::string_view field() const { return field_; }

  bool Bool();
  // Signed integers; a value outside [min, max] is an error.
  int64_t Int(int64_t min = INT64_MIN, int64_t max = INT64_MAX);
  // Unsigned integers; a value above max is an error.
  uint64_t Uint(uint64_t max = UINT64_MAX);
  double Float();
  std::string String();
  std::string Bytes();
  // Calls fn with each field present in a struct value, in wire order.
  void Struct(const std::function<void(std::string_view name, Value& v)>& fn);
  // Calls fn with each element of a slice or array value.
  void List(const std::function<void(Value& elem)>& fn);
  // Calls fn with each entry of a map value; the key must be read first.
  void Map(const std::function<void(Value& key, Value& elem)>& fn);
  // Accepts a nil interface value; a concrete one is refused.
  void NilInterface();
  // Passes over the value, whatever its type.
  void Skip();

  // Stops decoding with err (for checks of the caller's own).
  void Fail(rt::Error err);

 private:
  friend class Decoder;
  Value(Decoder* d, TypeId id, std::string_view field, int depth)
      : d_(d), id_(id), field_(field), depth_(depth) {}

  // Marks the value read; false when it cannot be (already read, error).
  bool Begin();
  bool Expect(TypeId want);
  const WireType* Composite(WireType::Kind want);
  void Mismatch(std::string_view local);
  // Runs fn on a child value and skips whatever fn left unread.
  void Child(TypeId id, std::string_view field, const std::function<void(Value&)>& fn);

  Decoder* d_;
  TypeId id_;
  std::string_view field_;
  int depth_;
  bool read_ = false;
  // A map entry's key, which precedes its element on the wire.
  Value* before_ = nullptr;
};

class Decoder {
 public:
  explicit Decoder(ReadFunc read, size_t max_message = kMaxMessage);

  // Reads type definitions up to the next value and hands that value to fn.
  rt::Error Decode(const std::function<void(Value& v)>& fn);

  const rt::Error& error() const { return err_; }

 private:
  friend class Value;

  bool ok() const { return !err_; }
  void Fail(rt::Error err);
  rt::Error ReadMessage();
  rt::Error Fill(size_t want);
  void DefineType(TypeId id);
  const WireType* Lookup(TypeId id);
  std::string TypeName(TypeId id);

  // Reads within the current message, up to limit_.
  size_t Left() const { return limit_ - pos_; }
  uint64_t ReadUint();
  int64_t ReadInt();
  std::string_view ReadBytes(uint64_t n);
  // A length or count that must not exceed the bytes left.
  uint64_t ReadCount(std::string_view what);

  ReadFunc read_;
  size_t max_message_;
  rt::Error err_;
  std::map<TypeId, WireType> types_;

  std::vector<char> in_;  // bytes read from the stream, not yet taken
  size_t in_pos_ = 0;
  std::vector<char> msg_;  // the current message
  size_t pos_ = 0;
  size_t limit_ = 0;
};

}  // namespace qx::gob

#endif  // QX_GOB_DECODER_H_

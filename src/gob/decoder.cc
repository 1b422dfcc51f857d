/*
 * Decodes a gob stream: it cuts length-prefixed messages out of a read callback, learns type
 * definitions from them and hands a value to the caller as a Value cursor. Decode drives this: a
 * negative id sends the message to DefineType, a positive one creates a Value and calls the
 * callback. Values and the Decoder's primitive reads share one position in the current message, so
 * data must be read in stream order and once; what the callback leaves unread is skipped to keep
 * the position right. The first error sticks in the Decoder, and after it reads return zero or
 * empty results and consume nothing.
 */
#include "gob/decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "rt/fmt.h"

namespace qx::gob {
namespace {

using Kind = WireType::Kind;

// Ids of the encoding's own types, which describe the type definitions.
constexpr TypeId kWireType = 16;
constexpr TypeId kArrayType = 17;
constexpr TypeId kCommonType = 18;
constexpr TypeId kSliceType = 19;
constexpr TypeId kStructType = 20;
constexpr TypeId kFieldType = 21;
constexpr TypeId kFieldTypeSlice = 22;
constexpr TypeId kMapType = 23;
constexpr TypeId kGobEncoderType = 24;

// For input that ends inside a message or value. EndOfStream is what the caller gets when it ends
// before a message's first byte.
const rt::Error& UnexpectedEOF() {
  static const rt::Error e = rt::Error::New("unexpected EOF");
  return e;
}

WireType Struct(std::string name, std::vector<WireType::Field> fields) {
  WireType t;
  t.kind = Kind::kStruct;
  t.name = std::move(name);
  t.fields = std::move(fields);
  return t;
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kArray:
      return "array";
    case Kind::kSlice:
      return "slice";
    case Kind::kStruct:
      return "struct";
    case Kind::kMap:
      return "map";
    case Kind::kGobEncoder:
      return "encoder";
  }
  return "";
}

}  // namespace

const rt::Error& EndOfStream() {
  static const rt::Error e = rt::Error::New("EOF");
  return e;
}

// ---- Value ----

bool Value::Begin() {
  // Each typed reader and Skip pass through here first, which is what enforces one read per value.
  if (!d_->ok()) return false;
  // `before_` is set on map elements. The key's bytes come first in the stream, so reading the
  // element early would decode the key's bytes as the element.
  if (before_ != nullptr && !before_->read_) {
    d_->Fail(rt::Error::New("gob: map element read before its key"));
    return false;
  }
  if (read_) {
    d_->Fail(rt::Error::New("gob: value read twice"));
    return false;
  }
  read_ = true;
  return true;
}

const WireType* Value::wire_type() const { return d_->Lookup(id_); }

void Value::Fail(rt::Error err) { d_->Fail(std::move(err)); }

void Value::Mismatch(std::string_view local) {
  std::string remote = d_->TypeName(id_);
  if (field_.empty()) {
    Fail(rt::Errorf("gob: remote type %s does not fit local type %s", remote, local));
  } else {
    Fail(rt::Errorf("gob: remote type %s of field %s does not fit local type %s", remote, field_,
                    local));
  }
}

// Predeclared types must match exactly: a signed integer on the wire does not fit Uint, even when
// its value would.
bool Value::Expect(TypeId want) {
  if (!Begin()) return false;
  if (id_ != want) {
    Mismatch(PredeclaredName(want));
    return false;
  }
  return true;
}

// Expects Begin to have run. An array is accepted where a slice is wanted; List then checks its
// length.
const WireType* Value::Composite(Kind want) {
  const WireType* wt = d_->Lookup(id_);
  bool fits =
      wt != nullptr && (wt->kind == want || (want == Kind::kSlice && wt->kind == Kind::kArray));
  if (!fits) {
    Mismatch(KindName(want));
    return nullptr;
  }
  // Recursive types can nest as deep as the data says, and each level is a recursive call here, so
  // this bounds the stack.
  if (depth_ >= kMaxDepth) {
    Fail(rt::Error::New("gob: values nested too deeply"));
    return nullptr;
  }
  return wt;
}

// Skips whatever `fn` did not read, so the next sibling starts at the right byte. With a null user
// callback this is how a whole composite is skipped.
void Value::Child(TypeId id, std::string_view field, const std::function<void(Value&)>& fn) {
  Value v(d_, id, field, depth_ + 1);
  fn(v);
  if (!v.read_) v.Skip();
}

bool Value::Bool() { return Expect(kBool) && d_->ReadUint() != 0; }

// Returns 0 on any failure, which looks like a real zero; the Decoder's error tells them apart.
int64_t Value::Int(int64_t min, int64_t max) {
  if (!Expect(kInt)) return 0;
  int64_t v = d_->ReadInt();
  if (d_->ok() && (v < min || v > max)) {
    Fail(rt::Errorf("gob: value for %q out of range", field_));
    return 0;
  }
  return v;
}

uint64_t Value::Uint(uint64_t max) {
  if (!Expect(kUint)) return 0;
  uint64_t v = d_->ReadUint();
  if (d_->ok() && v > max) {
    Fail(rt::Errorf("gob: value for %q out of range", field_));
    return 0;
  }
  return v;
}

double Value::Float() {
  if (!Expect(kFloat)) return 0;
  return FloatFromWire(d_->ReadUint());
}

std::string Value::String() {
  if (!Expect(kString)) return "";
  // The copy is needed: ReadBytes returns a view into the message buffer, which the next message
  // overwrites.
  return std::string(d_->ReadBytes(d_->ReadCount("string")));
}

std::string Value::Bytes() {
  if (!Expect(kBytes)) return "";
  return std::string(d_->ReadBytes(d_->ReadCount("byte slice")));
}

// Fields come as a delta from the previous field number, and a delta of 0 ends the struct. Deltas
// 1, 2, 0 deliver fields 0 and 2. `fn` is not called for an omitted field, so the caller must have
// its default in place.
void Value::Struct(const std::function<void(std::string_view, Value&)>& fn) {
  if (!Begin()) return;
  const WireType* wt = Composite(Kind::kStruct);
  if (wt == nullptr) return;
  const int64_t n = static_cast<int64_t>(wt->fields.size());
  int64_t field = -1;
  while (d_->ok()) {
    uint64_t delta = d_->ReadUint();
    if (!d_->ok() || delta == 0) return;
    // Compares before adding, so a huge delta cannot overflow `field`. With 3 fields and `field`
    // at -1 the bound is 4, and the largest accepted delta, 3, gives index 2.
    if (delta >= static_cast<uint64_t>(n - field)) {
      Fail(rt::Errorf("gob: field number out of range in %s", wt->name));
      return;
    }
    field += static_cast<int64_t>(delta);
    const WireType::Field& f = wt->fields[field];
    Child(f.id, f.name, [&](Value& v) {
      if (fn) fn(f.name, v);
    });
  }
}

void Value::List(const std::function<void(Value&)>& fn) {
  if (!Begin()) return;
  const WireType* wt = Composite(Kind::kSlice);
  if (wt == nullptr) return;
  // ReadCount rejects a count above the bytes left. That suits elements too, since each takes at
  // least one byte.
  uint64_t n = d_->ReadCount("slice");
  if (d_->ok() && wt->kind == Kind::kArray && n != static_cast<uint64_t>(wt->len)) {
    Fail(rt::Errorf("gob: array of %d elements holds %d", wt->len, n));
    return;
  }
  for (uint64_t i = 0; i < n && d_->ok(); ++i) {
    Child(wt->elem, field_, [&](Value& v) {
      if (fn) fn(v);
    });
  }
}

void Value::Map(const std::function<void(Value&, Value&)>& fn) {
  if (!Begin()) return;
  const WireType* wt = Composite(Kind::kMap);
  if (wt == nullptr) return;
  uint64_t n = d_->ReadCount("map");
  for (uint64_t i = 0; i < n && d_->ok(); ++i) {
    Value key(d_, wt->key, field_, depth_ + 1);
    Value elem(d_, wt->elem, field_, depth_ + 1);
    elem.before_ = &key;
    if (fn) fn(key, elem);
    // The key goes first: skipping the element calls Begin, which fails while its key is unread.
    if (!key.read_) key.Skip();
    if (!elem.read_) elem.Skip();
  }
}

// An empty name means nil. A named concrete value is an error here, though Skip can step over one.
void Value::NilInterface() {
  if (!Expect(kInterface)) return;
  uint64_t n = d_->ReadCount("interface name");
  if (n == 0 || !d_->ok()) return;
  Fail(rt::Errorf("gob: name not registered for interface: %q", d_->ReadBytes(n)));
}

void Value::Skip() {
  if (!Begin()) return;
  switch (id_) {
    // All four are a single unsigned integer on the wire and differ only in how it is interpreted.
    case kBool:
    case kInt:
    case kUint:
    case kFloat:
      d_->ReadUint();
      return;
    case kComplex:
      d_->ReadUint();
      d_->ReadUint();
      return;
    case kBytes:
    case kString:
      d_->ReadBytes(d_->ReadCount("string"));
      return;
    case kInterface: {
      // The concrete value is delimited by its byte count.
      uint64_t n = d_->ReadCount("interface name");
      if (n == 0 || !d_->ok()) return;
      d_->ReadBytes(n);
      // The wire order is name, concrete type id, byte count, value. The count lets the value be
      // passed over without knowing its type.
      int64_t id = d_->ReadInt();
      if (d_->ok() && id < 0) {
        Fail(rt::Error::New("gob: type definition inside an interface value"));
        return;
      }
      d_->ReadBytes(d_->ReadCount("interface value"));
      return;
    }
    default:
      break;
  }
  const WireType* wt = d_->Lookup(id_);
  if (wt == nullptr) {
    Fail(rt::Errorf("gob: unknown type id %d", id_));
    return;
  }
  // The composite readers below start with Begin() again.
  read_ = false;
  switch (wt->kind) {
    case Kind::kStruct:
      Struct(nullptr);
      return;
    case Kind::kArray:
    case Kind::kSlice:
      List(nullptr);
      return;
    case Kind::kMap:
      Map(nullptr);
      return;
    case Kind::kGobEncoder:
      // No composite reader runs in this case, so the mark cleared above is set again by hand.
      read_ = true;
      d_->ReadBytes(d_->ReadCount("encoded value"));
      return;
  }
}

// ---- Decoder ----

Decoder::Decoder(ReadFunc read, size_t max_message)
    : read_(std::move(read)), max_message_(max_message) {
  // The definitions of the types that type definitions are made of.
  types_[kWireType] = Struct("wireType", {{"ArrayT", kArrayType},
                                          {"SliceT", kSliceType},
                                          {"StructT", kStructType},
                                          {"MapT", kMapType},
                                          {"GobEncoderT", kGobEncoderType},
                                          {"BinaryMarshalerT", kGobEncoderType},
                                          {"TextMarshalerT", kGobEncoderType}});
  // The order inside each list matters, because Struct turns deltas into indexes: a first delta of
  // 2 in arrayType selects Elem.
  types_[kArrayType] =
      Struct("arrayType", {{"CommonType", kCommonType}, {"Elem", kInt}, {"Len", kInt}});
  types_[kCommonType] = Struct("CommonType", {{"Name", kString}, {"Id", kInt}});
  types_[kSliceType] = Struct("sliceType", {{"CommonType", kCommonType}, {"Elem", kInt}});
  types_[kStructType] =
      Struct("structType", {{"CommonType", kCommonType}, {"Field", kFieldTypeSlice}});
  types_[kFieldType] = Struct("fieldType", {{"Name", kString}, {"Id", kInt}});
  WireType fields;
  fields.kind = Kind::kSlice;
  fields.name = "[]*fieldType";
  fields.elem = kFieldType;
  types_[kFieldTypeSlice] = fields;
  types_[kMapType] =
      Struct("mapType", {{"CommonType", kCommonType}, {"Key", kInt}, {"Elem", kInt}});
  types_[kGobEncoderType] = Struct("gobEncoderType", {{"CommonType", kCommonType}});
}

// Keeps the first error, as later ones are mostly its consequences. Nothing here clears it, so
// another Decode call returns it again, end of stream included.
void Decoder::Fail(rt::Error err) {
  if (!err_) err_ = std::move(err);
}

const WireType* Decoder::Lookup(TypeId id) {
  auto it = types_.find(id);
  return it == types_.end() ? nullptr : &it->second;
}

std::string Decoder::TypeName(TypeId id) {
  if (std::string_view p = PredeclaredName(id); !p.empty()) return std::string(p);
  if (const WireType* wt = Lookup(id))
    return wt->name.empty() ? std::string(KindName(wt->kind)) : wt->name;
  return rt::Sprintf("type id %d", id);
}

// A byte below 0x80 is the value itself. Otherwise it is the negated count of big-endian bytes
// that follow: FE 01 00 means two bytes, giving 256.
uint64_t Decoder::ReadUint() {
  if (!ok()) return 0;
  if (Left() == 0) {
    Fail(UnexpectedEOF());
    return 0;
  }
  uint8_t b = static_cast<uint8_t>(msg_[pos_++]);
  if (b < 0x80) return b;
  size_t n = static_cast<uint8_t>(-static_cast<int8_t>(b));
  if (n > 8) {
    Fail(rt::Error::New("gob: encoded unsigned integer out of range"));
    return 0;
  }
  if (Left() < n) {
    Fail(UnexpectedEOF());
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(msg_[pos_++]);
  return v;
}

// The low bit marks a negative number, whose remaining bits are complemented: 6 gives 3, and 5
// gives ~2, which is -3.
int64_t Decoder::ReadInt() {
  uint64_t u = ReadUint();
  return static_cast<int64_t>((u & 1) ? ~(u >> 1) : (u >> 1));
}

uint64_t Decoder::ReadCount(std::string_view what) {
  uint64_t n = ReadUint();
  if (ok() && n > Left()) {
    Fail(rt::Errorf("gob: %s length %d exceeds input size %d", what, n, Left()));
    return 0;
  }
  return n;
}

// The view points into `msg_` and is valid until the next message is loaded.
std::string_view Decoder::ReadBytes(uint64_t n) {
  if (!ok()) return {};
  if (n > Left()) {
    Fail(UnexpectedEOF());
    return {};
  }
  std::string_view s(msg_.data() + pos_, n);
  pos_ += n;
  return s;
}

// Makes at least `want` unread bytes available from `in_pos_`, and may read more, which stay for
// the next message. Consumed bytes are dropped first, so offsets into `in_` taken before the call
// no longer hold.
rt::Error Decoder::Fill(size_t want) {
  while (in_.size() - in_pos_ < want) {
    if (in_pos_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_pos_));
      in_pos_ = 0;
    }
    size_t have = in_.size();
    // Grow by what is missing, at most 1 MiB at a time: a claimed length
    // costs memory only once its bytes arrive.
    in_.resize(have + std::clamp<size_t>(want - have, 4096, 1 << 20));
    rt::Result<size_t> r = read_(std::span<char>(in_.data() + have, in_.size() - have));
    // Limits a reader that reports more bytes than the span it was given. The resize below then
    // removes the unused tail, also when the read failed.
    size_t got = r.ok() ? std::min(r.value(), in_.size() - have) : 0;
    in_.resize(have + got);
    if (!r.ok()) return r.error();
    if (got == 0) return EndOfStream();
  }
  return {};
}

rt::Error Decoder::ReadMessage() {
  // Passed on unchanged: an end before the first byte is a normal end of stream. The later Fill
  // calls turn the same end into an unexpected one.
  if (rt::Error err = Fill(1)) return err;
  uint8_t b = static_cast<uint8_t>(in_[in_pos_]);
  size_t count_len = 1;
  if (b >= 0x80) {
    // The length uses the same encoding as ReadUint but is parsed here, since its bytes are still
    // in `in_`. At most 8 bytes may follow the first, hence the limit of 9.
    count_len += static_cast<uint8_t>(-static_cast<int8_t>(b));
    if (count_len > 9) return rt::Error::New("gob: invalid message length");
  }
  if (rt::Error err = Fill(count_len)) return err == EndOfStream() ? UnexpectedEOF() : err;
  uint64_t n = b;
  if (b >= 0x80) {
    n = 0;
    for (size_t i = 1; i < count_len; ++i) n = (n << 8) | static_cast<uint8_t>(in_[in_pos_ + i]);
  }
  if (n == 0) return rt::Error::New("gob: empty message");
  // Checked before the body is fetched, so an oversized message is refused without buffering it.
  if (n > max_message_) {
    return rt::Errorf("gob: message of %d bytes exceeds the limit of %d", n, max_message_);
  }
  in_pos_ += count_len;
  if (rt::Error err = Fill(n)) return err == EndOfStream() ? UnexpectedEOF() : err;
  msg_.assign(in_.begin() + static_cast<std::ptrdiff_t>(in_pos_),
              in_.begin() + static_cast<std::ptrdiff_t>(in_pos_ + n));
  in_pos_ += n;
  pos_ = 0;
  limit_ = n;
  return {};
}

// Reads the rest of the current message with the same Value readers as user data, using the
// built-in definitions from the constructor.
void Decoder::DefineType(TypeId id) {
  if (id < kFirstUserId) {
    Fail(rt::Errorf("gob: type definition for reserved id %d", id));
    return;
  }
  if (types_.count(id) != 0) {
    Fail(rt::Errorf("gob: duplicate type %d received", id));
    return;
  }
  WireType wt;
  int kinds = 0;
  // Returns true when it handled the field. Only the name is kept; the inner Id is left unread and
  // Child skips it.
  auto common = [&](std::string_view name, Value& v) {
    if (name == "CommonType") {
      v.Struct([&](std::string_view n, Value& c) {
        if (n == "Name") wt.name = c.String();
      });
      return true;
    }
    return false;
  };
  auto type_id = [](Value& v) { return static_cast<TypeId>(v.Int(INT32_MIN, INT32_MAX)); };
  Value def(this, kWireType, "", 0);
  def.Struct([&](std::string_view kind, Value& v) {
    ++kinds;
    if (kind == "ArrayT") {
      wt.kind = Kind::kArray;
      v.Struct([&](std::string_view n, Value& f) {
        if (common(n, f)) return;
        if (n == "Elem") wt.elem = type_id(f);
        if (n == "Len") wt.len = f.Int(0, INT64_MAX);
      });
    } else if (kind == "SliceT") {
      wt.kind = Kind::kSlice;
      v.Struct([&](std::string_view n, Value& f) {
        if (common(n, f)) return;
        if (n == "Elem") wt.elem = type_id(f);
      });
    } else if (kind == "StructT") {
      wt.kind = Kind::kStruct;
      v.Struct([&](std::string_view n, Value& f) {
        if (common(n, f)) return;
        if (n != "Field") return;
        f.List([&](Value& e) {
          WireType::Field field;
          e.Struct([&](std::string_view fn, Value& x) {
            if (fn == "Name") field.name = x.String();
            if (fn == "Id") field.id = type_id(x);
          });
          // Appended in arrival order, because the position in this list is the field number that
          // Struct computes.
          wt.fields.push_back(std::move(field));
        });
      });
    } else if (kind == "MapT") {
      wt.kind = Kind::kMap;
      v.Struct([&](std::string_view n, Value& f) {
        if (common(n, f)) return;
        if (n == "Key") wt.key = type_id(f);
        if (n == "Elem") wt.elem = type_id(f);
      });
    } else {
      // The three remaining encoder kinds share one form: their values are a byte count followed
      // by opaque bytes.
      wt.kind = Kind::kGobEncoder;
      v.Struct([&](std::string_view n, Value& f) { common(n, f); });
    }
  });
  if (!ok()) return;
  // A definition must select exactly one kind. With none `wt` would describe nothing, and with two
  // it would mix both.
  if (kinds != 1) {
    Fail(rt::Errorf("gob: bad definition of type %d", id));
    return;
  }
  if (Left() != 0) {
    Fail(rt::Error::New("gob: extra data in buffer"));
    return;
  }
  // Ids inside the definition are not looked up here, so a type may refer to itself or to one
  // defined later. An id still unknown fails when a value of it is read.
  types_.emplace(id, std::move(wt));
}

// Takes in any number of definitions, then delivers one value and returns, so `fn` runs at most
// once per call. An error raised through the Value comes back as the result.
rt::Error Decoder::Decode(const std::function<void(Value&)>& fn) {
  while (ok()) {
    if (rt::Error err = ReadMessage()) {
      Fail(err);
      break;
    }
    int64_t id = ReadInt();
    if (!ok()) break;
    if (id < 0) {
      // Checked before negating, so that -id fits in 32 bits and the smallest 64-bit number is
      // never negated.
      if (id < -static_cast<int64_t>(INT32_MAX)) {
        Fail(rt::Errorf("gob: bad type id %d", id));
      } else {
        DefineType(static_cast<TypeId>(-id));
      }
      continue;
    }
    if (id == 0 || id > INT32_MAX ||
        (PredeclaredName(static_cast<TypeId>(id)).empty() &&
         Lookup(static_cast<TypeId>(id)) == nullptr)) {
      Fail(rt::Errorf("gob: unknown type id %d", id));
      break;
    }
    Value v(this, static_cast<TypeId>(id), "", 0);
    const WireType* wt = Lookup(v.id_);
    // A value of any type but a struct travels as a one-field record.
    if (wt == nullptr || wt->kind != Kind::kStruct) {
      if (ReadUint() != 0 && ok())
        Fail(rt::Error::New("gob: corrupted data: non-zero delta for singleton"));
    }
    if (!ok()) break;
    fn(v);
    // Skipping an unread value still walks through its bytes, so malformed data is reported even
    // when the callback ignores it.
    if (!v.read_) v.Skip();
    break;
  }
  return err_;
}

}  // namespace qx::gob

// A gob stream encoder for records of flat struct types, readable by Go's
// encoding/gob.
//
//   gob::Encoder enc;                      // one per stream (connection)
//   gob::StructWriter w;
//   w.Uint(0, 1); w.String(1, "name");     // field numbers ascending
//   std::string bytes;
//   enc.Encode(kType, w, &bytes);          // definition first, once per type
//
// Fields at their zero value are left out, as the encoding requires. Type ids
// are given out from 65 in order of first use, as a fresh Go encoder does.
// Struct fields must be of predeclared types (wire.h). Not thread-safe.
#ifndef QX_GOB_ENCODER_H_
#define QX_GOB_ENCODER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gob/wire.h"

namespace qx::gob {

struct FieldType {
  std::string name;
  TypeId id = 0;
};

struct StructType {
  std::string name;
  std::vector<FieldType> fields;
};

// The fields of one struct value.
class StructWriter {
 public:
  void Bool(int field, bool v);
  void Int(int field, int64_t v);
  void Uint(int field, uint64_t v);
  void Float(int field, double v);
  void String(int field, std::string_view v);
  void Bytes(int field, std::string_view v) { String(field, v); }

  const std::string& data() const { return buf_; }

 private:
  void Delta(int field);

  std::string buf_;
  int last_ = -1;
};

class Encoder {
 public:
  // Appends the messages for `value` of struct type `type` to *out.
  void Encode(const StructType& type, const StructWriter& value, std::string* out);

 private:
  std::map<std::string, TypeId> sent_;
  TypeId next_id_ = kFirstUserId + 1;
};

}  // namespace qx::gob

#endif  // QX_GOB_ENCODER_H_

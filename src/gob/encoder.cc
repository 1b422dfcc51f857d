#include "gob/encoder.h"

namespace qx::gob {
namespace {

// A message: its byte count, then the body.
void PutMessage(std::string* out, const std::string& body) {
  PutUint(out, body.size());
  out->append(body);
}

// The definition of `type` under `id`: a wireType whose StructT (field 2)
// is a structType {CommonType {Name, Id}, Field []fieldType {Name, Id}}.
std::string Definition(const StructType& type, TypeId id) {
  std::string b;
  PutInt(&b, -id);
  PutUint(&b, 3);  // wireType.StructT
  PutUint(&b, 1);  // structType.CommonType
  PutUint(&b, 1);  // CommonType.Name
  PutString(&b, type.name);
  PutUint(&b, 1);  // CommonType.Id
  PutInt(&b, id);
  PutUint(&b, 0);
  if (!type.fields.empty()) {
    PutUint(&b, 1);  // structType.Field
    PutUint(&b, type.fields.size());
    for (const FieldType& f : type.fields) {
      PutUint(&b, 1);  // fieldType.Name
      PutString(&b, f.name);
      PutUint(&b, 1);  // fieldType.Id
      PutInt(&b, f.id);
      PutUint(&b, 0);
    }
  }
  PutUint(&b, 0);  // end of structType
  PutUint(&b, 0);  // end of wireType
  return b;
}

}  // namespace

void StructWriter::Delta(int field) {
  PutUint(&buf_, static_cast<uint64_t>(field - last_));
  last_ = field;
}

void StructWriter::Bool(int field, bool v) {
  if (!v) return;
  Delta(field);
  PutUint(&buf_, 1);
}

void StructWriter::Int(int field, int64_t v) {
  if (v == 0) return;
  Delta(field);
  PutInt(&buf_, v);
}

void StructWriter::Uint(int field, uint64_t v) {
  if (v == 0) return;
  Delta(field);
  PutUint(&buf_, v);
}

void StructWriter::Float(int field, double v) {
  if (v == 0) return;
  Delta(field);
  PutFloat(&buf_, v);
}

void StructWriter::String(int field, std::string_view v) {
  if (v.empty()) return;
  Delta(field);
  PutString(&buf_, v);
}

void Encoder::Encode(const StructType& type, const StructWriter& value, std::string* out) {
  auto it = sent_.find(type.name);
  if (it == sent_.end()) {
    it = sent_.emplace(type.name, next_id_++).first;
    PutMessage(out, Definition(type, it->second));
  }
  std::string body;
  PutInt(&body, it->second);
  body += value.data();
  PutUint(&body, 0);
  PutMessage(out, body);
}

}  // namespace qx::gob

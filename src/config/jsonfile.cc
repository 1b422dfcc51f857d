/*
 * Turns JSON text into a flat map from option name to option text in three passes. Reader builds a
 * Node tree by recursive descent, CheckNumbers refuses numbers too large for a double, and Text
 * flattens each top-level member into one string. An error in either of the first two passes ends
 * the work, so a caller gets all the options or none.
 */
#include "config/jsonfile.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "rt/fmt.h"
#include "rt/utf8.h"

namespace qx::config {
namespace {

// One parsed value; only the field that belongs to its kind is filled. Numbers stay as literals so
// that long integers lose no digits on the way through a double.
struct Node {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool b = false;
  std::string text;  // kString: decoded text; kNumber: the literal
  std::vector<Node> items;
  std::map<std::string, Node> members;  // repeated names keep the last value
};

// The quoted form of one byte in a syntax error.
std::string QuoteChar(unsigned char c) {
  // Both quote marks are handled first because the general path below swaps the surrounding double
  // quotes for single ones, which changes the mark that needs a backslash.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  // The byte is encoded as the code point of the same number, so a byte from 0x80 up is shown as a
  // character of its own, not as part of a sequence.
  rt::AppendUtf8(rune, c);
  std::string q = rt::Quote(rune);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// A cursor over the input. Each reading method starts with pos_ on its first character and, on
// success, leaves it just past its last; on a syntax error pos_ rests on the offending byte, which
// Invalid quotes. The input is only viewed, so it must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  rt::Error Document(Node* out) {
    SkipSpace();
    if (rt::Error err = Value(out)) return err;
    SkipSpace();
    if (pos_ < in_.size()) return Invalid("after top-level value");
    return {};
  }

 private:
  static rt::Error End() { return rt::Error::New("unexpected end of JSON input"); }
  // Needs pos_ inside the input, so callers test AtEnd first and return End there.
  rt::Error Invalid(std::string_view context) const {
    return rt::Error::New("invalid character " + QuoteChar(static_cast<unsigned char>(in_[pos_])) +
                          " " + std::string(context));
  }
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')) {
      ++pos_;
    }
  }

  rt::Error Value(Node* out) {
    if (AtEnd()) return End();
    switch (Peek()) {
      case '{':
      case '[': {
        // Bounded like the usual decoder, so that a hostile file cannot
        // exhaust the stack.
        if (depth_ >= kMaxDepth) return Invalid("exceeded max depth");
        // Counts the arrays and objects now open: 10000 may be nested, and the next one is
        // refused. The same limit bounds the recursion of CheckNumbers and Text over the finished
        // tree.
        ++depth_;
        rt::Error err = Peek() == '{' ? Object(out) : Array(out);
        --depth_;
        return err;
      }
      case '"':
        out->kind = Node::kString;
        return String(&out->text);
      case 't':
        out->kind = Node::kBool;
        out->b = true;
        return Literal("true");
      case 'f':
        out->kind = Node::kBool;
        return Literal("false");
      case 'n':
        out->kind = Node::kNull;
        return Literal("null");
      default:
        if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) {
          out->kind = Node::kNumber;
          return Number(&out->text);
        }
        return Invalid("looking for beginning of value");
    }
  }

  // Value has already matched the first letter, so comparing starts at the second. What follows
  // the word is left to the caller: "truex" at top level fails there, on the "x".
  rt::Error Literal(std::string_view word) {
    ++pos_;
    for (size_t k = 1; k < word.size(); ++k, ++pos_) {
      if (AtEnd()) return End();
      if (Peek() != word[k]) {
        return Invalid(rt::Sprintf("in literal %s (expecting %s)", word,
                                   QuoteChar(static_cast<unsigned char>(word[k]))));
      }
    }
    return {};
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  rt::Error Number(std::string* out) {
    const size_t start = pos_;
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd()) return End();
      if (!Digit(Peek())) return Invalid("in numeric literal");
    }
    // A leading zero ends the integer part. In "012" the number is 0, and the caller then refuses
    // the "1".
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && Digit(Peek())) ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd()) return End();
      if (!Digit(Peek())) return Invalid("after decimal point in numeric literal");
      while (!AtEnd() && Digit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd()) return End();
      if (!Digit(Peek())) return Invalid("in exponent of numeric literal");
      while (!AtEnd() && Digit(Peek())) ++pos_;
    }
    *out = std::string(in_.substr(start, pos_ - start));
    return {};
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  rt::Error Hex4(char32_t* out) {
    *out = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      if (AtEnd()) return End();
      int h = Hex(Peek());
      if (h < 0) return Invalid("in \\u hexadecimal character escape");
      *out = *out * 16 + static_cast<char32_t>(h);
    }
    return {};
  }

  rt::Error String(std::string* out) {
    ++pos_;  // opening quote
    std::string raw;
    for (;;) {
      if (AtEnd()) return End();
      const char c = Peek();
      if (c == '"') {
        ++pos_;
        break;
      }
      // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
      // as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return Invalid("in string literal");
      if (c != '\\') {
        raw += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return End();
      const char e = Peek();
      ++pos_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          raw += e;
          break;
        case 'b':
          raw += '\b';
          break;
        case 'f':
          raw += '\f';
          break;
        case 'n':
          raw += '\n';
          break;
        case 'r':
          raw += '\r';
          break;
        case 't':
          raw += '\t';
          break;
        case 'u': {
          char32_t r = 0;
          if (rt::Error err = Hex4(&r)) return err;
          // A surrogate pair joins into one character; a lone half is
          // unreadable and becomes the replacement character.
          if (r >= 0xd800 && r < 0xdc00 && in_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            char32_t lo = 0;
            if (rt::Error err = Hex4(&lo)) return err;
            if (lo >= 0xdc00 && lo < 0xe000) {
              r = 0x10000 + ((r - 0xd800) << 10) + (lo - 0xdc00);
            } else {
              pos_ = save;
              r = rt::kRuneError;
            }
          } else if (r >= 0xd800 && r < 0xe000) {
            r = rt::kRuneError;
          }
          rt::AppendUtf8(raw, r);
          break;
        }
        default:
          --pos_;
          return Invalid("in string escape code");
      }
    }
    *out = rt::ToValidUtf8(raw);
    return {};
  }

  rt::Error Array(Node* out) {
    out->kind = Node::kArray;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return End();
    // The empty array is settled before the loop, since inside it a value must follow each comma:
    // "[1,]" fails on the "]". Object treats "}" likewise.
    if (Peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      // A fresh node for each element, because Value fills fields without clearing old ones.
      Node item;
      if (rt::Error err = Value(&item)) return err;
      out->items.push_back(std::move(item));
      SkipSpace();
      if (AtEnd()) return End();
      if (Peek() == ']') {
        ++pos_;
        return {};
      }
      if (Peek() != ',') return Invalid("after array element");
      ++pos_;
    }
  }

  rt::Error Object(Node* out) {
    out->kind = Node::kObject;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return End();
    if (Peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return End();
      if (Peek() != '"') return Invalid("looking for beginning of object key string");
      std::string key;
      if (rt::Error err = String(&key)) return err;
      SkipSpace();
      if (AtEnd()) return End();
      if (Peek() != ':') return Invalid("after object key");
      ++pos_;
      SkipSpace();
      Node value;
      if (rt::Error err = Value(&value)) return err;
      // Assignment replaces the earlier node whole, so two objects under one name are not merged.
      out->members[key] = std::move(value);
      SkipSpace();
      if (AtEnd()) return End();
      if (Peek() == '}') {
        ++pos_;
        return {};
      }
      if (Peek() != ',') return Invalid("after object key:value pair");
      ++pos_;
    }
  }

  static constexpr int kMaxDepth = 10000;
  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;
};

bool IsIntegerLiteral(std::string_view s) {
  return s.find_first_of(".eE") == std::string_view::npos;
}

// Checks that every number is a readable 64-bit float, as decoding into
// generic values requires.
rt::Error CheckNumbers(const Node& n) {
  // strtod returns an infinity on overflow, so "1e999" is refused, at whatever depth it stands in
  // the tree.
  if (n.kind == Node::kNumber && std::isinf(std::strtod(n.text.c_str(), nullptr))) {
    return rt::Errorf("json: cannot unmarshal number %s into Go value of type float64", n.text);
  }
  for (const Node& i : n.items) {
    if (rt::Error err = CheckNumbers(i)) return err;
  }
  for (const auto& [k, v] : n.members) {
    if (rt::Error err = CheckNumbers(v)) return err;
  }
  return {};
}

std::string NumberText(const std::string& literal) {
  // Integers skip the double and keep their digits: 9007199254740993 comes back unchanged.
  if (IsIntegerLiteral(literal)) return literal == "-0" ? "0" : literal;
  const double v = std::strtod(literal.c_str(), nullptr);
  // Integral values written with a fraction or exponent (1e6, 20.0) read
  // as integers too, while they are exact in a double.
  if (v == std::trunc(v) && std::fabs(v) <= 9007199254740992.0) {
    // The bound above also keeps this cast within int64_t. "-0.0" comes out as "0" here.
    return rt::Sprint(static_cast<int64_t>(v));
  }
  return rt::FormatFloatShortest(v);
}

// Builds the text recursively; {"b":[1,2.5],"a":null} gives "map[a:<nil> b:[1 2.5]]". Nested
// strings are not quoted, so ["a b","c"] and ["a","b c"] give the same text.
std::string Text(const Node& n) {
  switch (n.kind) {
    case Node::kNull:
      return "<nil>";
    case Node::kBool:
      return n.b ? "true" : "false";
    case Node::kNumber:
      return NumberText(n.text);
    case Node::kString:
      return n.text;
    case Node::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i > 0) out += ' ';
        out += Text(n.items[i]);
      }
      return out + "]";
    }
    case Node::kObject: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : n.members) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + Text(v);
      }
      return out + "]";
    }
  }
  return "";
}

// Used for the top-level type error, where null and object have already been dealt with.
const char* KindName(const Node& n) {
  switch (n.kind) {
    case Node::kBool:
      return "bool";
    case Node::kNumber:
      return "number";
    case Node::kString:
      return "string";
    case Node::kArray:
      return "array";
    default:
      return "object";
  }
}

}  // namespace

rt::Result<std::map<std::string, std::string>> ParseJSONOptions(std::string_view content) {
  Node doc;
  if (rt::Error err = Reader(content).Document(&doc)) return err;
  std::map<std::string, std::string> out;
  // A top-level null succeeds with no options, while a member that is null yields the text
  // "<nil>".
  if (doc.kind == Node::kNull) return out;
  if (doc.kind != Node::kObject) {
    return rt::Errorf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                      KindName(doc));
  }
  // Runs after the type check, so "[1e999]" is reported as an array, and before Text, so that no
  // infinity gets formatted.
  if (rt::Error err = CheckNumbers(doc)) return err;
  for (const auto& [k, v] : doc.members) out.emplace(k, Text(v));
  return out;
}

}  // namespace qx::config

/*
 * Renders typed arguments as text by Go's printf rules. FormatArgs scans the format, gathers
 * flags, width and precision into a Spec, and hands it with the next argument to Printer::Arg,
 * which picks a method by the argument's kind. Those methods append to one output string, mostly
 * through Pad, and lists and maps call Arg again for their elements. Mistakes in a format do not
 * fail the call but show up in the text as "%!" notes. The number helpers first reduce a float to
 * decimal or hex digits and lay those out afterwards.
 */
#include "rt/fmt.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "rt/utf8.h"

namespace qx::rt {

std::string Demangle(const char* mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A name that cannot be demangled comes back as it was given.
  if (d == nullptr) return mangled;
  std::string out(d);
  // The demangler allocates its result with malloc, so it is copied and then released with free.
  std::free(d);
  return out;
}

namespace {

// One parsed directive. -1 means that no width or precision was given, which differs from 0:
// "%.0d" of zero prints no digits at all. A default Spec is a plain %v and serves for nested and
// diagnostic output.
struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char32_t verb = 'v';
};

// Decides which runes stand for themselves in quoted text. The plain space passes, but wider ones
// such as U+3000 do not, so they show up as escapes instead of looking like ordinary blanks.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r < 0x7f) return true;
  if (r < 0xa0) return false;  // C1 controls
  if (r == 0xa0 || r == 0xad) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x1680 || r == 0x180e) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0xd800 && r <= 0xdfff) return false;
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r == 0xfffe || r == 0xffff) return false;
  if (r == 0xe0001 || (r >= 0xe0020 && r <= 0xe007f)) return false;  // tag characters
  if (r >= 0xf0000) return false;
  return r <= 0x10ffff;
}

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// With `ascii`, only printable ASCII stands for itself (the '+' flag of %q).
void AppendQuotedRune(std::string& out, char32_t r, char quote, bool ascii = false) {
  // Tested first because the quote and the backslash are printable and would otherwise go out
  // bare. Only the quote in use is escaped, so an apostrophe inside double quotes stays as it is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Two hex digits are enough here: 1 becomes \x01 and DEL becomes \x7f.
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out += kHexLower[(r >> 4) & 0xf];
    out += kHexLower[r & 0xf];
  } else if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kHexLower[(r >> s) & 0xf];
  } else {
    // Eight digits are written here; with the '+' flag U+1F600 becomes \U0001f600.
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kHexLower[(r >> s) & 0xf];
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii = false) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeUtf8(s.substr(i));
    // Length 1 tells a broken byte from a real U+FFFD in the text, which takes three bytes and is
    // kept as a rune.
    if (r == kRuneError && n == 1) {
      out += "\\x";
      out += kHexLower[static_cast<unsigned char>(s[i]) >> 4];
      out += kHexLower[static_cast<unsigned char>(s[i]) & 0xf];
    } else {
      AppendQuotedRune(out, r, quote, ascii);
    }
    i += n;
  }
  out += quote;
  return out;
}

// Backquoted text has no escapes, so the answer is no for whatever would need one: a backquote, a
// control character other than tab, DEL, U+FEFF or a broken byte.
bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeUtf8(s.substr(i));
    i += n;
    // A valid multi-byte rune, an encoded U+FFFD included, so the broken-byte test further down
    // must not see it.
    if (n > 1) {
      if (r == 0xfeff) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7f) return false;
  }
  return true;
}

// Digits of a finite, non-negative value: value = 0.digits * 10^dp, with
// trailing zeros removed. prec < 0 asks for the shortest round-trip digits,
// otherwise for prec significant digits.
struct Decimal {
  // For example, 123.45 is "12345" with dp 3, and 0.05 is "5" with dp -1. Zero has no digits and
  // dp 0.
  std::string digits;
  int dp = 0;
};

Decimal DecimalOf(double v, int bits, int sig) {
  Decimal d;
  if (v == 0) return d;
  char buf[64];
  std::to_chars_result r;
  // The shortest digits depend on the type: 0.1 held as a float must be converted as a float, or
  // it would come out as 0.10000000149011612.
  if (sig < 0) {
    r = bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                   std::chars_format::scientific)
                   : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    // The scientific form puts one digit before the point, so sig digits need a precision of sig -
    // 1.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                      std::max(sig - 1, 0));
  }
  std::string_view t(buf, r.ptr - buf);
  size_t e = t.find('e');
  std::string_view mant = t.substr(0, e);
  int exp = std::atoi(std::string(t.substr(e + 1)).c_str());
  for (char c : mant) {
    if (c != '.') d.digits += c;
  }
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  // The text has its point after the first digit and Decimal has it before, hence the + 1:
  // 1.2345e+02 becomes dp 3.
  d.dp = exp + 1;
  if (d.digits.empty()) d.dp = 0;
  return d;
}

std::string FmtE(const Decimal& d, int prec, char e) {
  std::string out;
  out += d.digits.empty() ? '0' : d.digits[0];
  if (prec > 0) {
    out += '.';
    // Decimal drops trailing zeros, so places beyond the stored digits are filled with '0' again.
    for (int i = 1; i <= prec; ++i)
      out += i < static_cast<int>(d.digits.size()) ? d.digits[i] : '0';
  }
  out += e;
  // Moves the point back behind the first digit: dp 3 gives the exponent 2. The exponent is then
  // written with at least two digits, as in "e+02".
  int exp = d.digits.empty() ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

std::string FmtF(const Decimal& d, int prec) {
  std::string out;
  int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    // Integer places past the stored digits are zeros: "5" with dp 3 gives "500".
    for (int i = 0; i < d.dp; ++i) out += i < nd ? d.digits[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit at place i after the point. For 0.05 (dp -1), place 1 gives -1 and
      // prints '0', and place 2 gives 0 and prints '5'.
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.digits[j] : '0';
    }
  }
  return out;
}

// The hexadecimal form of a finite, non-negative value: "0x1.cp+01", the
// mantissa's leading 1 (or 0) before the point, with prec hex digits after
// it (rounded half to even) or, for prec < 0, as many as it takes.
std::string HexFloat(double v, int bits, int prec, char verb) {
  uint64_t mant;
  int exp;
  int mantbits;
  if (bits == 32) {
    float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    mantbits = 23;
    exp = static_cast<int>((b >> 23) & 0xff);
    mant = b & ((uint32_t{1} << 23) - 1);
    // A zero exponent field has the same scale as field 1 but no implicit leading 1, so the
    // exponent is raised and the bit is not set.
    if (exp == 0) {
      ++exp;  // subnormal
    } else {
      mant |= uint64_t{1} << 23;
    }
    exp -= 127;
  } else {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    mantbits = 52;
    exp = static_cast<int>((b >> 52) & 0x7ff);
    mant = b & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
      ++exp;
    } else {
      mant |= uint64_t{1} << 52;
    }
    exp -= 1023;
  }
  // Zero would otherwise keep the smallest exponent and print as p-1022.
  if (mant == 0) exp = 0;
  // The leading 1 (if any) at bit 60.
  mant <<= 60 - mantbits;
  // Subnormals lack the leading 1, so they are shifted up until it reaches bit 60, and the
  // exponent falls by one per shift to keep the value.
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    --exp;
  }
  // The 60 bits below the leading digit make 15 hex digits, so from that precision on there is
  // nothing to round away.
  if (prec >= 0 && prec < 15) {
    const unsigned shift = static_cast<unsigned>(prec) * 4;
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // extra is the part cut off, and bit 59 alone is exactly half. Or-ing in the last kept bit
    // pushes a tie over the limit only when that bit is odd. With prec 0, 1.5 is such a tie: the
    // leading 1 is odd and becomes 2, which the step below renormalizes to 0x1p+01.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
    mant <<= 60 - shift;
    if ((mant & (uint64_t{1} << 61)) != 0) {  // rounded up into a new digit
      mant >>= 1;
      ++exp;
    }
  }
  const char* hex = verb == 'X' ? kHexUpper : kHexLower;
  std::string out = "0";
  out += verb;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Pushes the leading digit out of the word, so that the next hex digit lies in the top four bits
  // from here on.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out += '.';
    for (; mant != 0; mant <<= 4) out += hex[(mant >> 60) & 15];
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i, mant <<= 4) out += hex[(mant >> 60) & 15];
  }
  out += verb == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  std::string e = std::to_string(std::abs(exp));
  if (e.size() < 2) out += '0';
  out += e;
  return out;
}

// The '#' flag: a decimal point always, and for %g (and %x) the trailing
// zeros up to the precision (6 when none is given).
std::string WithPoint(std::string num, char32_t verb, int prec) {
  // Counts the zeros still to be added. For %#g of 1e+06 it starts at 6, the "1" takes one, and
  // the result is "1.00000e+06".
  int digits = 0;
  if (verb == 'g' || verb == 'G' || verb == 'x') digits = prec < 0 ? 6 : prec;
  std::string tail;
  bool point = false;
  bool nonzero = false;
  for (size_t i = 0; i < num.size(); ++i) {
    char c = num[i];
    if (c == '.') {
      point = true;
      continue;
    }
    // The exponent is set aside so that the point and zeros go before it. In the hex forms 'e' is
    // an ordinary digit, and only 'p' starts the exponent.
    if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
      tail = num.substr(i);
      num.resize(i);
      break;
    }
    // As the reference does, every other character after the first non-zero
    // one counts as a digit (the "x" of a hex prefix included).
    if (c != '0') nonzero = true;
    if (nonzero) --digits;
  }
  if (!point) {
    if (num == "0") --digits;  // a leading zero counts once
    num += '.';
  }
  if (digits > 0) num.append(static_cast<size_t>(digits), '0');
  return num + tail;
}

// strconv.FormatFloat for 'e', 'E', 'f', 'F', 'g', 'G', 'x', 'X' without
// the sign.
std::string FloatBody(double v, int bits, char32_t verb, int prec) {
  if (std::isinf(v)) return "Inf";
  if (std::isnan(v)) return "NaN";
  // The caller writes the sign, so from here on only the magnitude matters.
  v = std::fabs(v);
  switch (verb) {
    case 'x':
    case 'X':
      return HexFloat(v, bits, prec, static_cast<char>(verb));
    case 'e':
    case 'E': {
      // The precision counts digits after the point, and the one before it makes prec + 1
      // significant digits.
      Decimal d = prec < 0 ? DecimalOf(v, bits, -1) : DecimalOf(v, bits, prec + 1);
      if (prec < 0) prec = std::max(static_cast<int>(d.digits.size()) - 1, 0);
      return FmtE(d, prec, static_cast<char>(verb));
    }
    case 'f':
    case 'F': {
      if (prec < 0) {
        Decimal d = DecimalOf(v, bits, -1);
        // Digits beyond dp lie after the point: 123.45 has 5 - 3 = 2 of them, while 500 gives a
        // negative count that is raised to 0.
        return FmtF(d, std::max(static_cast<int>(d.digits.size()) - d.dp, 0));
      }
      char buf[512];
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
      // A result too long for buf makes to_chars report an error; the text is then built from the
      // shortest digits, with zeros filling the remaining places.
      if (r.ec == std::errc()) return std::string(buf, r.ptr);
      return FmtF(DecimalOf(v, bits, -1), prec);
    }
    default: {  // 'g', 'G'
      bool shortest = prec < 0;
      // %g counts significant digits, so a precision of 0 is taken as 1.
      if (prec == 0) prec = 1;
      Decimal d = DecimalOf(v, bits, shortest ? -1 : prec);
      int nd = static_cast<int>(d.digits.size());
      if (shortest) prec = nd == 0 ? 1 : nd;
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      // Shortest output switches to an exponent at 10^6 however many digits there are: 100000
      // stays as it is and 1000000 becomes 1e+06.
      if (shortest) eprec = 6;
      int exp = d.dp - 1;
      if (nd == 0) exp = 0;
      // Very small or large values use the exponent form. With %.3g, 100 has exponent 2 and prints
      // as "100", while 1000 has exponent 3 and prints as "1e+03".
      if (exp < -4 || exp >= eprec) {
        if (prec > nd) prec = nd;
        return FmtE(d, std::max(prec - 1, 0), verb == 'G' ? 'E' : 'e');
      }
      // Limits the output to the digits that exist, so no zeros trail: %.5g of 1.5 has nd 2 and dp
      // 1, which leaves one place after the point.
      if (prec > d.dp) prec = nd;
      return FmtF(d, std::max(prec - d.dp, 0));
    }
  }
}

// Widths are measured in runes, not bytes, so "µs" counts as 2 although it takes 3 bytes.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeUtf8(s.substr(i)).second;
  return n;
}

// Holds nothing but the text built so far. Formatting state travels in the Spec argument, so
// nested calls can use another Spec without having to restore anything.
class Printer {
 public:
  std::string out;

  // Callers pass zero_ok = false when zeros in front would be wrong, for example before a sign
  // they have already put in.
  void Pad(std::string_view s, const Spec& sp, bool zero_ok = true) {
    if (sp.width < 0) {
      out += s;
      return;
    }
    size_t n = RuneCount(s);
    size_t w = static_cast<size_t>(sp.width);
    if (n >= w) {
      out += s;
      return;
    }
    char fill = (sp.zero && zero_ok && !sp.minus) ? '0' : ' ';
    if (sp.minus) {
      out += s;
      out.append(w - n, ' ');
    } else {
      out.append(w - n, fill);
      out += s;
    }
  }

  // Shows the argument inside the note, as in "%!d(string=hi)". The value is printed with a
  // default Spec, and as Arg accepts %v for each kind, this cannot call itself without end.
  void BadVerb(const FmtArg& a, const Spec& sp) {
    out += "%!";
    AppendUtf8(out, sp.verb);
    out += '(';
    if (a.kind == FmtArg::Kind::kNil) {
      out += "<nil>";
    } else {
      out += a.type;
      out += '=';
      Spec v;
      Arg(a, v);
    }
    out += ')';
  }

  // Takes the magnitude and the sign apart, so the most negative 64-bit value needs no special
  // case. The body is built in stages: digits, leading zeros, base prefix, sign, then padding.
  void Integer(uint64_t u, bool neg, const FmtArg& a, const Spec& sp) {
    int base = 10;
    const char* digits = kHexLower;
    switch (sp.verb) {
      case 'v':
      case 'd':
        break;
      case 'b':
        base = 2;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'x':
        base = 16;
        break;
      case 'X':
        base = 16;
        digits = kHexUpper;
        break;
      case 'c': {
        std::string s;
        AppendUtf8(s, static_cast<char32_t>(neg ? kRuneError : u));
        Pad(s, sp);
        return;
      }
      case 'q': {
        std::string s = "'";
        // Negative numbers, surrogates and values above 0x10ffff are no code points, so the
        // replacement rune is quoted for them.
        char32_t r = (neg || u > 0x10ffff || (u >= 0xd800 && u <= 0xdfff))
                         ? kRuneError
                         : static_cast<char32_t>(u);
        AppendQuotedRune(s, r, '\'', sp.plus);
        s += '\'';
        Pad(s, sp);
        return;
      }
      case 'U': {
        if (neg) u = 0 - u;  // as an unsigned 64-bit value
        std::string s = "U+";
        std::string hex;
        // Builds the hex digits from the lowest up, and the next step fills them to four: 0x41
        // gives "U+0041", and with '#' "U+0041 'A'".
        for (uint64_t x = u; x > 0; x >>= 4) hex.insert(hex.begin(), kHexUpper[x & 0xf]);
        while (hex.size() < 4) hex.insert(hex.begin(), '0');
        s += hex;
        if (sp.sharp && !neg && u <= 0x10ffff && IsPrintRune(static_cast<char32_t>(u))) {
          s += " '";
          AppendUtf8(s, static_cast<char32_t>(u));
          s += '\'';
        }
        Pad(s, sp);
        return;
      }
      default:
        BadVerb(a, sp);
        return;
    }
    std::string body;
    // The digit loop yields nothing for zero.
    if (u == 0) body = "0";
    for (uint64_t x = u; x > 0; x /= base) body.insert(body.begin(), digits[x % base]);
    int prec = -1;
    if (sp.prec >= 0) {
      prec = sp.prec;
      // An explicit precision of 0 prints zero as no digits at all; a width still gives that many
      // spaces.
      if (prec == 0 && u == 0) {
        Spec s2 = sp;
        Pad("", s2, false);
        return;
      }
    } else if (sp.zero && sp.width >= 0 && !sp.minus) {
      // Zero padding is turned into a precision so that the zeros land between sign and digits:
      // %05d of -42 reserves one place for the sign, fills to "0042" and gives "-0042".
      prec = sp.width;
      if (neg || sp.plus || sp.space) --prec;
    }
    if (prec > static_cast<int>(body.size())) body.insert(0, prec - body.size(), '0');
    // The prefix is added after the zeros and does not count towards them: %#06x of 255 gives
    // "0x0000ff".
    if (sp.sharp) {
      if (base == 8 && body[0] != '0') body.insert(body.begin(), '0');
      if (base == 16) body.insert(0, digits == kHexUpper ? "0X" : "0x");
      if (base == 2) body.insert(0, "0b");
    }
    if (sp.verb == 'O') body.insert(0, "0o");
    if (neg) {
      body.insert(body.begin(), '-');
    } else if (sp.plus) {
      body.insert(body.begin(), '+');
    } else if (sp.space) {
      body.insert(body.begin(), ' ');
    }
    // Zeros are in place by now, so what is left of the width is filled with spaces: %08.3d of 7
    // gives five spaces and "007".
    Pad(body, sp, false);
  }

  void Float(double v, int bits, const FmtArg& a, const Spec& sp) {
    char32_t verb = sp.verb;
    int prec = sp.prec;
    // '#' with %v asks for Go syntax, which for a number is its plain form.
    bool sharp = sp.sharp && verb != 'v';
    switch (verb) {
      case 'v':
        verb = 'g';
        break;
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
        // These verbs default to six places. The others keep -1, which asks for the shortest
        // digits.
        if (prec < 0) prec = 6;
        break;
      default:
        BadVerb(a, sp);
        return;
    }
    std::string num = FloatBody(v, bits, verb, prec);
    bool special = std::isinf(v) || std::isnan(v);
    if (sharp && !special) num = WithPoint(std::move(num), verb, prec);
    // signbit also catches negative zero, which prints as "-0". The sign of a NaN is ignored.
    char sign = std::signbit(v) && !std::isnan(v) ? '-' : '+';
    if (sign == '+' && sp.space && !sp.plus) sign = ' ';
    if (special) {
      std::string s = num;
      // An infinity carries its sign even without flags, as "+Inf" or "-Inf"; a NaN gets one only
      // when '+' or ' ' asks for it. Neither is padded with zeros.
      if (!(std::isnan(v) && !sp.space && !sp.plus)) s.insert(s.begin(), sign);
      Pad(s, sp, false);
      return;
    }
    bool show_sign = sp.plus || sign != '+';
    // The sign goes out before the zeros, and the width shrinks by one to match: %08.2f of
    // -3.14159 writes "-" and then "0003.14" in 7 places.
    if (sp.zero && sp.width >= 0 && !sp.minus && sp.width > static_cast<int>(num.size())) {
      if (show_sign) out += sign;
      Spec s2 = sp;
      s2.width = sp.width - (show_sign ? 1 : 0);
      Pad(num, s2, true);
      return;
    }
    if (show_sign) num.insert(num.begin(), sign);
    Pad(num, sp, false);
  }

  void Hex(std::string_view s, const Spec& sp, bool upper) {
    const char* digits = upper ? kHexUpper : kHexLower;
    size_t n = s.size();
    // The precision limits the input bytes, not the hex digits written.
    if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < n) n = sp.prec;
    std::string body;
    for (size_t i = 0; i < n; ++i) {
      if (sp.space && i > 0) body += ' ';
      // With both ' ' and '#' each byte gets its own prefix, so "hi" gives "0x68 0x69"; with '#'
      // alone there is one at the front, "0x6869".
      if (sp.sharp && (sp.space || i == 0)) body += upper ? "0X" : "0x";
      unsigned char c = static_cast<unsigned char>(s[i]);
      body += digits[c >> 4];
      body += digits[c & 0xf];
    }
    Pad(body, sp);
  }

  // The first sp.prec runes of s, when a precision is given.
  static std::string_view Truncate(std::string_view s, const Spec& sp) {
    if (sp.prec < 0) return s;
    size_t i = 0;
    // Advances by whole runes, so a precision of 1 keeps both bytes of the "µ" in "µs".
    for (int k = 0; k < sp.prec && i < s.size(); ++k) i += DecodeUtf8(s.substr(i)).second;
    return s.substr(0, i);
  }

  void String(std::string_view s, const Spec& sp) {
    switch (sp.verb) {
      case 'v':
        if (sp.sharp) {
          Pad(QuoteWith(Truncate(s, sp), '"'), sp);
          return;
        }
        [[fallthrough]];
      case 's':
        Pad(Truncate(s, sp), sp);
        return;
      case 'x':
        Hex(s, sp, false);
        return;
      case 'X':
        Hex(s, sp, true);
        return;
      case 'q':
        // Cut before quoting, so quotes and escapes do not count towards the precision: %.2q of
        // "hello" gives "he" in quotes.
        s = Truncate(s, sp);
        if (sp.sharp && CanBackquote(s)) {
          Pad("`" + std::string(s) + "`", sp);
        } else {
          Pad(QuoteWith(s, '"', sp.plus), sp);
        }
        return;
      default: {
        // BadVerb wants an argument to describe, and only the text is at hand, so one is made up
        // around it.
        FmtArg a;
        a.kind = FmtArg::Kind::kString;
        a.type = "string";
        a.s = s;
        BadVerb(a, sp);
      }
    }
  }

  // The directive applies to each element and not to the list as a whole: %x of 10 and 11 gives
  // "[a b]", and a width pads the elements one by one.
  void List(const FmtArg& a, const Spec& sp) {
    if (sp.sharp && sp.verb == 'v') {
      out += "[]";
      out += a.elem_type;
      out += '{';
      for (size_t i = 0; i < a.items.size(); ++i) {
        if (i > 0) out += ", ";
        Arg(a.items[i], sp);
      }
      out += '}';
      return;
    }
    out += '[';
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (i > 0) out += ' ';
      Arg(a.items[i], sp);
    }
    out += ']';
  }

  // Uses a Printer of its own, so that comparing keys leaves the output being built untouched.
  static std::string KeyText(const FmtArg& k) {
    Printer p;
    p.Arg(k, Spec{});
    return p.out;
  }

  void Map(const FmtArg& a, const Spec& sp) {
    std::vector<size_t> order;
    // items holds keys and values in turn. Sorting the key positions leaves items alone, and each
    // value is still found right after its key.
    for (size_t i = 0; i + 1 < a.items.size(); i += 2) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
      const FmtArg& kx = a.items[x];
      const FmtArg& ky = a.items[y];
      // Numbers of one kind compare by value, so 9 comes before 10; compared as text, "10" would
      // come first. Other keys are ordered by their %v text.
      if (kx.kind == FmtArg::Kind::kInt && ky.kind == FmtArg::Kind::kInt) return kx.i < ky.i;
      if (kx.kind == FmtArg::Kind::kUint && ky.kind == FmtArg::Kind::kUint) return kx.u < ky.u;
      if (kx.kind == FmtArg::Kind::kFloat && ky.kind == FmtArg::Kind::kFloat) return kx.f < ky.f;
      return KeyText(kx) < KeyText(ky);
    });
    bool go = sp.sharp && sp.verb == 'v';
    if (go) {
      out += "map[";
      out += a.key_type;
      out += ']';
      out += a.elem_type;
      out += '{';
    } else {
      out += "map[";
    }
    for (size_t n = 0; n < order.size(); ++n) {
      if (n > 0) out += go ? ", " : " ";
      Arg(a.items[order[n]], sp);
      out += ':';
      Arg(a.items[order[n] + 1], sp);
    }
    out += go ? '}' : ']';
  }

  // The central dispatch: one call prints one argument. A verb that does not suit the kind ends in
  // BadVerb, so something is written for it as well.
  void Arg(const FmtArg& a, const Spec& sp) {
    using K = FmtArg::Kind;
    if (sp.verb == 'T') {
      Pad(a.kind == K::kNil ? std::string_view("<nil>") : a.type, sp);
      return;
    }
    bool stringy =
        sp.verb == 'v' || sp.verb == 's' || sp.verb == 'x' || sp.verb == 'X' || sp.verb == 'q';
    switch (a.kind) {
      case K::kNil:
        if (sp.verb == 'v') {
          Pad("<nil>", sp);
        } else {
          BadVerb(a, sp);
        }
        return;
      case K::kBool:
        if (sp.verb == 'v' || sp.verb == 't') {
          Pad(a.b ? "true" : "false", sp);
        } else {
          BadVerb(a, sp);
        }
        return;
      case K::kInt:
      case K::kUint:
        // An integer with a text function prints as that text under the string verbs, and %x then
        // shows the bytes of the text. %d and %#v still give the number.
        if (a.text != nullptr && stringy && !(sp.sharp && sp.verb == 'v')) {
          String(a.text(a.obj), sp);
          return;
        }
        // In Go syntax unsigned numbers are written in hex, so 255 becomes 0xff.
        if (sp.verb == 'v' && sp.sharp && a.kind == K::kUint) {
          Spec h = sp;
          h.verb = 'x';
          Integer(a.u, false, a, h);
          return;
        }
        if (a.kind == K::kInt) {
          // Negated as unsigned, since the most negative value has no positive counterpart in
          // int64_t.
          Integer(a.i < 0 ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), a.i < 0, a,
                  sp);
        } else {
          Integer(a.u, false, a, sp);
        }
        return;
      case K::kFloat:
        Float(a.f, a.float_bits, a, sp);
        return;
      case K::kString:
        String(a.s, sp);
        return;
      case K::kBytes:
        if (sp.verb == 's' || sp.verb == 'x' || sp.verb == 'X' || sp.verb == 'q') {
          String(a.s, sp);
        } else {
          // Under the remaining verbs, %v included, bytes print as a list of small numbers: "hi"
          // gives "[104 105]".
          FmtArg list;
          list.kind = K::kList;
          list.elem_type = "uint8";
          for (char c : a.s) {
            FmtArg e;
            e.kind = K::kUint;
            e.type = "uint8";
            e.u = static_cast<unsigned char>(c);
            list.items.push_back(e);
          }
          List(list, sp);
        }
        return;
      case K::kCustom:
        if (sp.verb == 'v' && sp.sharp) {
          // The Go-syntax text is preferred and the ordinary text stands in when there is none.
          // Going straight to Pad means that a precision does not shorten it.
          Pad(a.go_text ? a.go_text(a.obj) : a.text(a.obj), sp);
        } else if (stringy) {
          String(a.text(a.obj), sp);
        } else {
          BadVerb(a, sp);
        }
        return;
      case K::kPointer: {
        if (sp.verb != 'v' && sp.verb != 'p' && sp.verb != 'x' && sp.verb != 'X') {
          BadVerb(a, sp);
          return;
        }
        Spec h = sp;
        h.verb = sp.verb == 'X' ? 'X' : 'x';
        // %v and %p show the 0x prefix by default, while %x and %X show it only with '#'.
        h.sharp = sp.verb == 'v' || sp.verb == 'p' || sp.sharp;
        Integer(reinterpret_cast<uintptr_t>(a.obj), false, a, h);
        return;
      }
      case K::kList:
        List(a, sp);
        return;
      case K::kMap:
        Map(a, sp);
        return;
    }
  }
};

bool IsStringArg(const FmtArg& a) { return a.kind == FmtArg::Kind::kString; }

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"'); }

// Prints as %v does, so infinities read "+Inf" and 1000000 reads "1e+06". With bits = 32 the
// digits are the shortest that identify the float.
std::string FormatFloatShortest(double f, int bits) {
  Printer p;
  FmtArg a;
  a.kind = FmtArg::Kind::kFloat;
  a.f = f;
  a.float_bits = bits;
  p.Arg(a, Spec{});
  return p.out;
}

namespace {

// An explicit argument index "[n]" at format[i] (n counts from 1). Returns
// false and leaves everything as it was when there is none. Otherwise sets
// *i past it and, when n names an argument, *argn to it; *good is cleared
// for a malformed or out-of-range index.
bool ArgIndex(std::string_view format, size_t* i, size_t nargs, size_t* argn, bool* good) {
  if (*i >= format.size() || format[*i] != '[') return false;
  size_t close = format.find(']', *i + 1);
  if (close == std::string_view::npos || format.size() - *i < 3) {
    // No closing bracket: the '[' alone is skipped.
    *good = false;
    *i += 1;
    return false;
  }
  std::string_view digits = format.substr(*i + 1, close - *i - 1);
  *i = close + 1;
  size_t n = 0;
  // With at most six digits accepted, an n that counts stays below 1000000. The loop runs on over
  // bad characters, but its result is then ignored.
  bool ok = !digits.empty() && digits.size() < 7;
  for (char c : digits) {
    if (c < '0' || c > '9') ok = false;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  if (ok && n >= 1 && n <= nargs) {
    *argn = n - 1;
    return true;
  }
  *good = false;
  // A well-formed index that is out of range still counts as found, so the caller does not look
  // for a second one; good is what carries the error.
  return ok;
}

}  // namespace

// Handles one directive per round in a fixed order: flags, index, width, precision, index, verb.
// argn is the next argument to use, and both '*' and an explicit index move it.
std::string FormatArgs(std::string_view format, std::span<const FmtArg> args) {
  Printer p;
  p.out.reserve(format.size() + 16 * args.size());
  size_t argn = 0;
  bool reordered = false;
  size_t i = 0;
  const size_t end = format.size();
  while (i < end) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      p.out += format.substr(i);
      break;
    }
    p.out += format.substr(i, pct - i);
    i = pct + 1;
    Spec sp;
    // Flags may come in any order and repeat. A leading '0' is taken here, so "%05d" is the zero
    // flag followed by width 5.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = true;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
      } else if (c == ' ') {
        sp.space = true;
      } else {
        break;
      }
    }
    // A bad index only clears this flag. Parsing goes on to the verb, so the whole directive is
    // consumed before the note is written.
    bool good = true;
    auto index = [&] {
      if (i < end && format[i] == '[') reordered = true;
      return ArgIndex(format, &i, args.size(), &argn, &good);
    };
    auto take_int_arg = [&](int& dst) -> bool {
      if (argn >= args.size()) return false;
      // The argument is used up even when it is not an integer, so the verb that follows takes the
      // one after it.
      const FmtArg& a = args[argn++];
      if (a.kind == FmtArg::Kind::kInt) {
        dst = static_cast<int>(a.i);
        return true;
      }
      if (a.kind == FmtArg::Kind::kUint) {
        dst = static_cast<int>(a.u);
        return true;
      }
      return false;
    };
    bool after_index = index();
    if (i < end && format[i] == '*') {
      ++i;
      if (!take_int_arg(sp.width)) {
        p.out += "%!(BADWIDTH)";
        sp.width = -1;
      } else if (sp.width < 0) {
        // A negative width argument means left-justified: -5 sets the '-' flag and a width of 5.
        sp.minus = true;
        sp.width = -sp.width;
      }
      // That index belonged to the '*', so the verb may still have its own, as in "%[2]*[1]d".
      after_index = false;
    } else {
      int w = -1;
      while (i < end && format[i] >= '0' && format[i] <= '9')
        w = (w < 0 ? 0 : w * 10) + (format[i++] - '0');
      sp.width = w;
      if (after_index && w >= 0) good = false;  // "%[3]2d"
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      if (after_index) good = false;  // "%[3].2d"
      after_index = index();
      if (i < end && format[i] == '*') {
        ++i;
        // A negative precision is no precision.
        if (!take_int_arg(sp.prec) || sp.prec < 0) {
          p.out += "%!(BADPREC)";
          sp.prec = -1;
        }
        after_index = false;
      } else {
        // A point without digits means precision 0, so "%.f" prints no fraction.
        int pr = 0;
        while (i < end && format[i] >= '0' && format[i] <= '9') pr = pr * 10 + (format[i++] - '0');
        sp.prec = pr;
      }
    }
    if (!after_index) after_index = index();
    if (sp.minus) sp.zero = false;  // '0' pads only when right-justified
    if (i >= end) {
      p.out += "%!(NOVERB)";
      break;
    }
    // Decoded as a rune, so that a non-ASCII verb appears whole in a note.
    auto [verb, n] = DecodeUtf8(format.substr(i));
    i += n;
    sp.verb = verb;
    // Comes before the index and argument checks, so "%%" takes no argument and prints even when
    // none are left.
    if (verb == '%') {
      p.out += '%';
      continue;
    }
    if (!good) {
      p.out += "%!";
      AppendUtf8(p.out, verb);
      p.out += "(BADINDEX)";
      continue;
    }
    if (argn >= args.size()) {
      p.out += "%!";
      AppendUtf8(p.out, verb);
      p.out += "(MISSING)";
      continue;
    }
    // %w prints just like %v; attaching the cause is the work of ErrorfImpl.
    if (verb == 'w') sp.verb = 'v';
    // With %v, '+' asks for field names, never for a sign.
    if (sp.verb == 'v') sp.plus = false;
    p.Arg(args[argn++], sp);
  }
  // Arguments left over are listed, as in "%!(EXTRA int=1)". An explicit index anywhere turns this
  // off, since such a format may pass over arguments on purpose.
  if (!reordered && argn < args.size()) {
    p.out += "%!(EXTRA ";
    for (size_t k = argn; k < args.size(); ++k) {
      if (k > argn) p.out += ", ";
      if (args[k].kind == FmtArg::Kind::kNil) {
        p.out += "<nil>";
      } else {
        p.out += args[k].type;
        p.out += '=';
        p.Arg(args[k], Spec{});
      }
    }
    p.out += ')';
  }
  return p.out;
}

std::string PrintArgs(std::span<const FmtArg> args) {
  Printer p;
  bool prev_string = false;
  for (size_t k = 0; k < args.size(); ++k) {
    bool is_string = IsStringArg(args[k]);
    // A space goes only between two neighbours that are both not strings: "a", 1, 2, "b" gives "a1
    // 2b".
    if (k > 0 && !is_string && !prev_string) p.out += ' ';
    p.Arg(args[k], Spec{});
    prev_string = is_string;
  }
  return p.out;
}

std::string PrintlnArgs(std::span<const FmtArg> args) {
  Printer p;
  for (size_t k = 0; k < args.size(); ++k) {
    // Unlike PrintArgs, this puts a space between neighbours of whatever kind, and the line ends
    // with a newline even without arguments.
    if (k > 0) p.out += ' ';
    p.Arg(args[k], Spec{});
  }
  p.out += '\n';
  return p.out;
}

namespace fmt_internal {
Error ErrorfImpl(std::string_view format, std::span<const FmtArg> args, const Error* wrapped) {
  std::string text = FormatArgs(format, args);
  // With nothing to wrap, the result is a plain error without a cause.
  if (wrapped == nullptr || wrapped->ok()) return Error::New(std::move(text));
  // The text comes from the format alone: WithCause adds nothing to it, where Wrap would append
  // the cause's message. The cause is attached so that Is and As can reach it.
  return Error::WithCause(std::move(text), *wrapped);
}
}  // namespace fmt_internal

}  // namespace qx::rt

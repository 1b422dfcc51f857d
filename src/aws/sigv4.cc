/*
 * Signs an HTTP request in place by building three texts, each from the one before: the canonical
 * request, the string to sign, and the Authorization value. The helpers bring query, header values
 * and host into the one spelling that signer and server must both arrive at, since a single
 * differing byte changes the signature. Sign sets its own headers first, then collects all but
 * Authorization for signing, and writes Authorization last.
 */
#include "aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "xnet/url.h"

namespace qx::aws {
namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // High four bits first, so the byte 0xa7 becomes "a7".
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 0xf];
  }
  return out;
}

std::string HMAC256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // The raw digest can hold zero bytes, so the length is passed explicitly. Sign feeds these raw
  // bytes back in as the next key; hex is made only from the last one.
  return std::string(reinterpret_cast<char*>(out), len);
}

int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query components as the URL carries them: "+" and %XX decoded, so they
// can be encoded again by the signature's own rules.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && FromHex(s[i + 1]) >= 0 &&
               FromHex(s[i + 2]) >= 0) {
      out += static_cast<char>(FromHex(s[i + 1]) * 16 + FromHex(s[i + 2]));
      // Skips the two hex digits; the loop's own step passes the "%".
      i += 2;
    } else {
      // A "%" without two hex digits after it is kept as a plain character, and URIEncode later
      // turns it into %25.
      out += s[i];
    }
  }
  return out;
}

// Decoding before encoding gives each component one spelling, so "/" and "%2f" both end up as
// "%2F".
std::string CanonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start < raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view part = raw.substr(start, amp - start);
    start = amp + 1;
    // Skips the empty pieces that "&&" or a leading "&" leave.
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Without "=" eq is npos and the whole part is the name, so "k" is written out as "k=".
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    pairs.emplace_back(URIEncode(QueryUnescape(k), false), URIEncode(QueryUnescape(v), false));
  }
  // Sorts the encoded text, by name and then by value. In "b=2&a=%2F+x&a=1" the pair a=%2F%20x
  // comes before a=1, because "%" is a lower byte than "1".
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

// Header values are trimmed and inner runs of blanks become one blank.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // A blank is written only once a further character follows and something precedes it, which
    // drops leading and trailing blanks: "  a \t b " becomes "a b".
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string HostHeader(const xnet::URL& u) {
  std::string port = u.Port();
  // libcurl leaves a default port out of the Host line it sends.
  if ((u.scheme == "https" && port == "443") || (u.scheme == "http" && port == "80")) {
    // Cuts at the last colon because an IPv6 host has others: "[::1]:80" becomes "[::1]".
    return u.host.substr(0, u.host.rfind(':'));
  }
  return u.host;
}

}  // namespace

std::string HexSHA256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return Hex(md, sizeof md);
}

std::string URIEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Works on unsigned bytes: isalnum is undefined for negative values, and the shift below must
    // give an index from 0 to 15.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xf];
    }
  }
  return out;
}

rt::Result<Signature> Sign(xnet::Request* req, const Credentials& creds, std::string_view region,
                           std::string_view service, std::chrono::system_clock::time_point now) {
  auto url = xnet::ParseURL(req->url);
  // Returns before the first header is set, so a request whose URL does not parse is left
  // unchanged.
  if (!url.ok()) return url.error();

  Signature s;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // The stamp must be in UTC, as its trailing Z says.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  s.amz_date = buf;
  // The first eight characters, such as 20150830. Scope and signing key both use this day, and it
  // has to match the one in X-Amz-Date.
  const std::string date = s.amz_date.substr(0, 8);

  req->header.Set("X-Amz-Date", s.amz_date);
  if (!creds.session_token.empty()) req->header.Set("X-Amz-Security-Token", creds.session_token);
  // Set before the headers are gathered, so that Host is among those signed.
  if (!req->header.Has("Host")) req->header.Set("Host", HostHeader(*url));

  std::map<std::string, std::string> headers;  // sorted by lower-case name
  for (const auto& [k, v] : req->header.fields()) {
    std::string name = Lower(k);
    // An Authorization header left from an earlier signing must not become part of the new one.
    if (name == "authorization") continue;
    std::string value = CanonicalValue(v);
    // emplace leaves an existing entry alone, so fields whose names differ only in case are joined
    // in the order they are held: "A: 1" and "a: 2" give "a:1,2".
    auto [it, fresh] = headers.emplace(name, value);
    if (!fresh) it->second += "," + value;
  }
  std::string canonical_headers;
  for (const auto& [k, v] : headers) {
    canonical_headers += k + ":" + v + "\n";
    if (!s.signed_headers.empty()) s.signed_headers += ';';
    s.signed_headers += k;
  }
  std::string path = url->path.empty() ? "/" : url->path;
  // Each canonical header already ends in a newline, so the extra one after them makes the blank
  // line before the list of names. An empty body is still hashed.
  s.canonical_request = req->method + "\n" + URIEncode(path, true) + "\n" +
                        CanonicalQuery(url->raw_query) + "\n" + canonical_headers + "\n" +
                        s.signed_headers + "\n" + HexSHA256(req->body);

  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  s.string_to_sign =
      "AWS4-HMAC-SHA256\n" + s.amz_date + "\n" + scope + "\n" + HexSHA256(s.canonical_request);

  // Each step keys the next with its result, which ties the final key to day, region and service.
  // The order and the raw byte form are both part of the scheme.
  std::string key = HMAC256("AWS4" + creds.secret_access_key, date);
  key = HMAC256(key, region);
  key = HMAC256(key, service);
  key = HMAC256(key, "aws4_request");
  std::string mac = HMAC256(key, s.string_to_sign);
  s.signature = Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
  s.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                    ", SignedHeaders=" + s.signed_headers + ", Signature=" + s.signature;
  req->header.Set("Authorization", s.authorization);
  return s;
}

}  // namespace qx::aws

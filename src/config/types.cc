/*
 * Implements the checked setters of the choice and list types, which test or collect the new text
 * first and assign only once it is known to be good.
 */
#include "config/types.h"

#include <algorithm>

namespace qx::config {

StringChoose NewStringChoose(std::string_view def,
                             std::initializer_list<std::string_view> alternatives) {
  StringChoose c;
  // The default goes in first, so options() lists it first and Set accepts it like the others.
  c.options_.emplace_back(def);
  for (std::string_view a : alternatives) c.options_.emplace_back(a);
  c.choice_ = std::string(def);
  return c;
}

rt::Error StringChoose::Set(std::string_view text) {
  if (std::find(options_.begin(), options_.end(), text) == options_.end()) {
    return rt::Error::New("value not allowed");
  }
  choice_ = std::string(text);
  return {};
}

rt::Error StringSlice::Set(std::string_view text) {
  // Pieces are collected aside, so an "empty list" failure leaves `items` unchanged.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // "a,,b" gives "a" and "b"; the empty middle piece is skipped.
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.empty()) return rt::Error::New("empty list");
  items = std::move(pieces);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace qx::config

/*
 * Keeps header fields in a plain list searched from the front, so repeated names and their order
 * survive; the lookups share EqualFold.
 */
#include <algorithm>
#include <cctype>

#include "xnet/http.h"

namespace qx::xnet {

bool EqualFold(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Set(std::string name, std::string value) {
  // Erasing before adding moves a replaced field to the end of the list.
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  Add(std::move(name), std::move(value));
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

}  // namespace qx::xnet

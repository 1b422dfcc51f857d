// Reading the XML replies of the Query protocol: optional fields of one
// element, each absent when its child element is missing or unreadable.
#ifndef QX_AWS_XML_READ_H_
#define QX_AWS_XML_READ_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <pugixml.hpp>

namespace qx::aws {

std::optional<std::string> XMLText(pugi::xml_node parent, const char* name);
std::optional<int64_t> XMLInt(pugi::xml_node parent, const char* name);
std::optional<double> XMLDouble(pugi::xml_node parent, const char* name);
std::optional<bool> XMLBool(pugi::xml_node parent, const char* name);
std::optional<std::chrono::system_clock::time_point> XMLTime(pugi::xml_node parent,
                                                             const char* name);

// ISO 8601 UTC time with whole seconds ("2026-12-18T21:00:00Z").
std::string FormatISO8601(std::chrono::system_clock::time_point t);

}  // namespace qx::aws

#endif  // QX_AWS_XML_READ_H_

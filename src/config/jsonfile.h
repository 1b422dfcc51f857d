// Reading one JSON configuration file's content into option texts.
//
// The content must be one JSON object (or null, which sets nothing). Each
// member's value becomes the text that the option is set from: a string as
// it is; true/false as "true"/"false"; null as "<nil>"; an array as its
// elements' texts between "[" and "]", separated by blanks; an object as
// "map[k:v ...]" with sorted keys. An integral number is written as an
// integer ("host-id": 1000000 gives 1000000, so integer options accept
// it); any other number in its shortest form ("1e-05").
//
// Errors read like the usual JSON decoder's: "unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value", "json:
// cannot unmarshal array into Go value of type map[string]interface {}".
#ifndef QX_CONFIG_JSONFILE_H_
#define QX_CONFIG_JSONFILE_H_

#include <map>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace qx::config {

// Member name -> value text; a repeated member keeps its last value.
rt::Result<std::map<std::string, std::string>> ParseJSONOptions(std::string_view content);

}  // namespace qx::config

#endif  // QX_CONFIG_JSONFILE_H_

// COPY's text format, as `COPY ... TO STDOUT` writes it: one line per row,
// ended by '\n'; fields separated by tabs; a field that is exactly "\N" is
// NULL; a backslash escapes the next byte: \b \f \n \r \t \v are the
// control bytes, \NNN (one to three octal digits, the low 8 bits kept) and
// \xH or \xHH are a byte by value, and any other escaped byte stands for
// itself ("\\" is a backslash). The server only writes \\ and the control
// escapes; the rest is read as the server reads its own input.
#ifndef QX_DBCONTROL_PQ_COPYTEXT_H_
#define QX_DBCONTROL_PQ_COPYTEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace qx::pq {

struct CopyField {
  std::string_view value;  // empty for NULL
  bool null = false;
};

// Splits one line (without its '\n') into its fields, decoded. A field
// without escapes is a view into `line`; a decoded one is a view into
// `*scratch`, whose old content is replaced. The views stay valid while
// `line` lives and until the next call with the same scratch. Returns ""
// on success, else why the line is malformed (a backslash that ends the
// line); `*fields` is then unspecified.
std::string_view SplitCopyLine(std::string_view line, std::vector<CopyField>* fields,
                               std::string* scratch);

}  // namespace qx::pq

#endif  // QX_DBCONTROL_PQ_COPYTEXT_H_

// The SQL comment that the agent puts in front of its own statements.
//
// It reads "/*qxopts", the name/value delimiter of `tag-delimiters`, then
// "sampleexplain*/ ", so the query-capture side recognises the agent's own
// statements as a tag and leaves them out of its samples. The process-wide
// text is set once by the agent's set-up, before any task that sends SQL
// starts, and read afterwards without a lock. Until then it holds the form
// for the default delimiters: "/*qxopts=sampleexplain*/ ".
#ifndef QX_METRICAGENT_PREFIX_H_
#define QX_METRICAGENT_PREFIX_H_

#include <string>

namespace qx::metricagent {

// The comment for a name/value delimiter.
std::string MakeSQLCommentPrefix(char name_value_delimiter);

// Sets the process-wide comment; call before the first reader starts.
void SetSQLCommentPrefix(char name_value_delimiter);
const std::string& SQLCommentPrefix();

}  // namespace qx::metricagent

#endif  // QX_METRICAGENT_PREFIX_H_

// A scripted server on loopback that speaks PostgreSQL's wire protocol far
// enough for simple queries: start-up without authentication, then for each
// query text the answer the test chose (columns and text rows, or an
// error). It stands in for consoles of other PgBouncer versions and other
// layouts than the installed one. Unknown queries get an error.
#ifndef QX_TESTBED_SCRIPTED_CONSOLE_H_
#define QX_TESTBED_SCRIPTED_CONSOLE_H_

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qx::testbed {

struct ScriptedAnswer {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;  // nullopt: NULL
  std::string error;  // non-empty: an ErrorResponse with this message instead
};

class ScriptedConsole {
 public:
  ScriptedConsole();
  ~ScriptedConsole();
  ScriptedConsole(const ScriptedConsole&) = delete;
  ScriptedConsole& operator=(const ScriptedConsole&) = delete;

  int port() const { return port_; }
  // The answer to `query` (exact text) from now on.
  void Set(const std::string& query, ScriptedAnswer answer);
  // Query texts received so far.
  std::vector<std::string> Queries() const;

 private:
  void Accept();
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, ScriptedAnswer> answers_;
  std::vector<std::string> queries_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qx::testbed

#endif  // QX_TESTBED_SCRIPTED_CONSOLE_H_

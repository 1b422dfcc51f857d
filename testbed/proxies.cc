/*
 * Starts each proxy as a child process on a free loopback port; the constructor returns once a TCP
 * connection to that port succeeds and throws after 30 seconds without one. The port is picked
 * first, since the child's settings and later url() or addr() are built from it. Tinyproxy reads a
 * configuration written to its temporary directory, while Microsocks gets everything as arguments.
 */
#include "testbed/proxies.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qx::testbed {
namespace {

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Tinyproxy::Tinyproxy() : port_(FreePort()) {
  // tinyproxy drops to "nobody" when started as root; it must still write its log.
  ::chmod(dir_.path().c_str(), 0777);
  std::string conf = dir_.path() + "/tinyproxy.conf";
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // tinyproxy reads it.
  std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                      << "LogFile \"" << dir_.path() << "/tinyproxy.log\"\nLogLevel Info\n"
                      << "MaxClients 50\nDisableViaHeader Yes\n"
                      << (::geteuid() == 0 ? "User nobody\nGroup nogroup\n" : "");
  // -d keeps tinyproxy in the foreground, so proc_ stays the proxy itself.
  proc_ = Process::Start({"tinyproxy", "-d", "-c", conf}, dir_.path() + "/stdout");
  if (!WaitUntil([&] { return Accepts(port_); }, std::chrono::seconds(30))) {
    throw std::runtime_error("tinyproxy did not start");
  }
}

std::string Tinyproxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Reads the file anew on each call; a log not yet created gives an empty string.
std::string Tinyproxy::Log() const {
  std::ifstream in(dir_.path() + "/tinyproxy.log");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Microsocks::Microsocks(const std::string& user, const std::string& password) : port_(FreePort()) {
  std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
  // A password without a user is ignored.
  if (!user.empty()) {
    argv.insert(argv.end(), {"-u", user, "-P", password});
  }
  proc_ = Process::Start(argv);
  if (!WaitUntil([&] { return Accepts(port_); }, std::chrono::seconds(30))) {
    throw std::runtime_error("microsocks did not start");
  }
}

std::string Microsocks::addr() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace qx::testbed

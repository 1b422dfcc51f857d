// qx-aggr-print: shows what an agent sends to its metrics aggregator.
//
//   qx-aggr-print ADDR
//
// Listens at ADDR, a UDP "host:port" (an IPv4 address or "localhost") or
// the path of a Unix stream socket, as the agent's --aggr-uri names them,
// and prints one line per point received, in either wire format: the host
// id (when not 0), the name, the value as the text format writes it and
// the type letter, e.g. "17 pgsql.status.txid 1234 g". Datagrams that are
// neither format are reported on standard error. Runs until interrupted.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "core/aggregator/encode.h"
#include "core/aggregator/fake_aggregator.h"
#include "core/telemetry/sample.h"
#include "rt/fmt.h"

namespace {

namespace fake = qx::aggregator::fake;

bool KnownType(char t) { return t == 'g' || t == 'c' || t == 'd' || t == 't'; }

// The lines for one datagram or frame; false when it is in neither format.
bool Render(std::string_view bytes, std::string* out, std::string* why) {
  if (auto d = fake::Decode(bytes); d.ok()) {
    for (const fake::Point& p : d->points) {
      if (!KnownType(p.type)) {
        *why = qx::rt::Sprintf("unknown type letter %q", std::string(1, p.type));
        return false;
      }
      qx::telemetry::Observation o;
      o.Host = d->host;
      o.Name = p.name;
      o.Value = p.value;
      o.Type = p.type;
      qx::aggregator::EncodeObservation(o, out);
      out->push_back('\n');
    }
    return true;
  } else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) < 0x20) {
    // Text never starts with a control byte: a broken binary datagram.
    *why = d.error().message();
    return false;
  }
  // Text: the lines are already in the form printed. Each must end in a
  // type letter after a blank.
  size_t start = 0;
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    std::string_view line =
        bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? bytes.size() : nl + 1;
    if (line.empty()) continue;
    if (line.size() < 3 || line[line.size() - 2] != ' ' || !KnownType(line.back())) {
      *why = qx::rt::Sprintf("not a point line: %q", line);
      return false;
    }
    out->append(line);
    out->push_back('\n');
  }
  return true;
}

[[noreturn]] void Fail(std::string_view why) {
  std::fprintf(stderr, "qx-aggr-print: %.*s\n", static_cast<int>(why.size()), why.data());
  std::exit(why.starts_with("usage") ? 2 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]).empty()) Fail("usage: qx-aggr-print ADDR");
  std::string addr = argv[1];
  // Interrupts are taken by the main thread below, never by the listener.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  qx::rt::Result<std::unique_ptr<fake::FakeAggregator>> listener = qx::rt::Error();
  if (addr.find('/') != std::string::npos) {
    // Only a socket left by an earlier run is replaced, never another file.
    struct stat st {};
    if (::lstat(addr.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      Fail(qx::rt::Sprintf("%s exists and is not a socket", addr));
    }
    listener = fake::FakeAggregator::ListenUnix(addr);
  } else {
    if (addr.starts_with("localhost:")) addr = "127.0.0.1" + addr.substr(9);
    listener = fake::FakeAggregator::ListenUdp(addr);
  }
  if (!listener.ok()) Fail(qx::rt::Sprintf("cannot listen at %s: %s", addr, listener.error()));
  (*listener)->SetHandler([](const fake::Packet& p) {
    std::string out, why;
    if (Render(p.bytes, &out, &why)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    } else {
      std::fprintf(stderr, "qx-aggr-print: datagram of %zu bytes skipped: %s\n", p.bytes.size(),
                   why.c_str());
    }
  });
  std::fprintf(stderr, "qx-aggr-print: listening at %s\n", (*listener)->address().c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

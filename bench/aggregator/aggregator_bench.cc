// Points per second through the aggregator encodings, and through the whole
// send path of one sample: self-count point, flattening, binary encoding
// and one UDP datagram write per 508 bytes.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/aggregator/binary_sender.h"
#include "core/aggregator/client.h"
#include "core/aggregator/encode.h"
#include "core/aggregator/loop_scope.h"
#include "core/aggregator/send_loops.h"
#include "core/telemetry/telemetry.h"

namespace qx::aggregator {
namespace {

// Builds n points for one host and one timestamp with distinct names. Types alternate, 'd' at even
// indexes and 'g' at odd ones, so both kinds are encoded in equal parts when n is even. The first
// value is 0, because the value is scaled by the index.
std::vector<telemetry::Observation> Observations(int n) {
  std::vector<telemetry::Observation> obs(n);
  for (int i = 0; i < n; ++i) {
    obs[i].Host = 1234567;
    obs[i].Name = "pgsql.status.some_metric_" + std::to_string(i);
    obs[i].Value = 12345.678 * i;
    obs[i].Type = i % 2 ? 'g' : 'd';
    obs[i].Timestamp = 1'800'000'000;
  }
  return obs;
}

void BM_EncodeBinary(benchmark::State& state) {
  const auto obs = Observations(static_cast<int>(state.range(0)));
  std::string buf;
  buf.reserve(kMaxDatagramSize);
  for (auto _ : state) {
    std::span<const telemetry::Observation> rest(obs);
    while (!rest.empty()) {
      // The return value is the number of observations taken from the front of rest, so several
      // datagrams may be needed for one pass. It must be above zero, or the inner loop would not
      // end.
      size_t n = EncodeObservationsBinbuf(rest, kMaxDatagramSize, &buf);
      benchmark::DoNotOptimize(buf.data());
      rest = rest.subspan(n);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeBinary)->Arg(10)->Arg(200);

void BM_EncodeText(benchmark::State& state) {
  const auto obs = Observations(static_cast<int>(state.range(0)));
  std::string buf;
  buf.reserve(kTextBufferSize);
  for (auto _ : state) {
    for (const telemetry::Observation& o : obs) {
      // The size is tested before the append, so a buffer can pass kMaxDatagramSize by part of a
      // line. Text left over from one iteration stays in the buffer for the next.
      if (buf.size() >= kMaxDatagramSize) buf.clear();
      EncodeObservation(o, &buf);
      buf.push_back('\n');
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeText)->Arg(10)->Arg(200);

// A UDP port that receives but is never read: the kernel drops what does
// not fit, so the sender's cost is measured without a reader's.
struct Sink {
  // The socket is opened by this initialiser, before the constructor body runs. The body leaves
  // the port at zero, so the kernel picks a free one, and getsockname reads it back for the
  // address.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::string address;
  Sink() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~Sink() { ::close(fd); }
};

void BM_SendPath(benchmark::State& state) {
  Sink sink;
  auto client = NewClient("auto", sink.address);
  if (!client.ok()) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  BinarySampleSender sender(**client, kMaxDatagramSize, nullptr);
  const std::string self_count = SelfCountName("qx-pgsql-metrics");
  const int points = static_cast<int>(state.range(0));
  telemetry::Sample proto = telemetry::NewSample();
  proto.Host = 1234567;
  proto.Timestamp = 1'800'000'000;
  for (int i = 0; i < points; ++i)
    proto.Add("pgsql.status.some_metric_" + std::to_string(i), i, 'g');
  for (auto _ : state) {
    state.PauseTiming();
    telemetry::Sample s = proto;
    // Gives the sample a point map of its own, so that the self-count point does not end up in
    // proto's map and each iteration starts from the same points. The copying is done while the
    // timer is paused.
    s.Points = std::make_shared<telemetry::PointMap>(*proto.Points);
    state.ResumeTiming();
    AddSelfCount(s, self_count);
    sender.Send(s);
  }
  // The self-count point is sent too, so an argument of 10 counts 11 items per iteration.
  state.SetItemsProcessed(state.iterations() * (points + 1));
}
BENCHMARK(BM_SendPath)->Arg(10)->Arg(200);

}  // namespace
}  // namespace qx::aggregator

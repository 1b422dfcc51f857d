// The binary send loops: paced datagrams on a packet transport, frames
// sent at once on a stream transport.
#include <chrono>
#include <random>

#include "core/aggregator/binary_sender.h"
#include "core/aggregator/encode.h"
#include "core/aggregator/loop_scope.h"
#include "core/aggregator/pacer.h"
#include "core/aggregator/send_loops.h"
#include "rt/select.h"
#include "rt/task.h"

namespace qx::aggregator {

namespace {

// Each sample goes out as soon as it is received, with no pacer in between. The loop ends when
// Recv returns an empty optional.
void SendStream(const rt::Chan<telemetry::Sample>& samples, Client& client,
                const std::string& self_count, Logger* logger) {
  BinarySampleSender sender(client, kMaxFrameSize, logger);
  while (std::optional<telemetry::Sample> s = samples.Recv()) {
    AddSelfCount(*s, self_count);
    sender.Send(*s);
  }
}

void SendPacket(const rt::Chan<telemetry::Sample>& samples, Client& client,
                const std::string& self_count, Logger* logger) {
  BinarySampleSender sender(client, kMaxDatagramSize, logger);
  // The callback holds the sender by reference, so the sender has to be declared before the pacer
  // and outlive it.
  Pacer pacer([&](const telemetry::Sample& s) { sender.Send(s); });

  // Agents started together must not tick in step.
  using Steady = std::chrono::steady_clock;
  std::mt19937_64 rng(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count()));
  // Both ends of the distribution are inclusive, so the - 1 keeps the offset below one full tick.
  std::uniform_int_distribution<int64_t> offset(0, Pacer::kTick.count() - 1);
  rt::Sleep(rt::Duration(offset(rng)));
  Steady::time_point next_tick = Steady::now() + Pacer::kTick;

  auto tick = [&] {
    pacer.OnTick(std::chrono::system_clock::now());
    // Like a ticker with a slow reader: ticks that were missed are dropped.
    const Steady::time_point now = Steady::now();
    // Counting from the previous deadline keeps the time spent in OnTick from adding up as drift.
    // With a tick of 100 and a deadline of 100, work that ends at 130 gives 200. Work that ends at
    // 350 finds 200 already past and gives 450.
    next_tick += Pacer::kTick;
    if (next_tick <= now) next_tick = now + Pacer::kTick;
  };
  bool open = true;
  while (open) {
    // A steady stream of samples must not starve the ticks.
    if (Steady::now() >= next_tick) tick();
    rt::Select()
        .Recv(samples,
              [&](std::optional<telemetry::Sample> s) {
                if (!s) {
                  // An empty optional means no more samples will come, so what the pacer still
                  // holds goes out now. The callback cannot break out of the loop itself, so it
                  // clears the flag that the loop tests after Wait.
                  pacer.FlushWhole();
                  open = false;
                  return;
                }
                AddSelfCount(*s, self_count);
                pacer.OnSample(std::move(*s), std::chrono::system_clock::now());
              })
        .Until(next_tick, tick)
        .Wait();
  }
}

}  // namespace

void SendGobsToAggregator(const rt::Chan<telemetry::Sample>& samples, const rt::Chan<int>& done,
                          std::string_view address, std::string_view agent_name, Logger* logger) {
  // Declared first, so its destructor runs last, after the client has been destroyed.
  DoneSignal signal(done);
  LoopClient client(address, logger);
  const std::string self_count = LoopSelfCountName(agent_name);
  if (client->IsPacketOriented()) {
    SendPacket(samples, *client, self_count, logger);
  } else {
    SendStream(samples, *client, self_count, logger);
  }
}

}  // namespace qx::aggregator

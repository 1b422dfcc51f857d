/*
 * Checks how NewClient picks a transport from the address, and then how each transport behaves on
 * writes, Reset and Close. The UDP and Unix-domain tests send to a FakeAggregator inside the test
 * process and compare what arrived there, waiting with a timeout because its thread receives
 * independently of the test. The dummy client is checked through its process-wide buffer.
 */
#include "core/aggregator/client.h"

#include <gtest/gtest.h>

#include <string>

#include "core/aggregator/dummy_client.h"
#include "core/aggregator/fake_aggregator.h"
#include "rt/fmt.h"
#include "testbed/child.h"

namespace qx::aggregator {
namespace {

using std::chrono::seconds;

// Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A failure
// yields null, which callers test before they use the client.
std::unique_ptr<Client> MustClient(std::string_view address) {
  auto c = NewClient("auto", address);
  EXPECT_TRUE(c.ok()) << address << ": " << c.error().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

TEST(NewClient, ChoosesTheTransportByAddress) {
  auto dummy = MustClient(kDummyAddress);
  ASSERT_TRUE(dummy);
  EXPECT_TRUE(dummy->IsPacketOriented());
  auto unix_client = MustClient("/nonexistent/dir/ipc.gob");  // checked on first write only
  ASSERT_TRUE(unix_client);
  EXPECT_FALSE(unix_client->IsPacketOriented());
  auto udp = MustClient("127.0.0.1:8034");
  ASSERT_TRUE(udp);
  EXPECT_TRUE(udp->IsPacketOriented());
  EXPECT_TRUE(MustClient("[::1]:8034"));
  EXPECT_TRUE(MustClient("localhost:8034"));
}

TEST(NewClient, BadUdpAddresses) {
  // The cases cover a missing port, a port above 65535, IPv6 addresses with absent or unclosed
  // brackets, an empty address and too many colons.
  for (const char* address : {"127.0.0.1", "127.0.0.1:99999", "::1:80", "[::1:80", "", "a:b:c"}) {
    auto c = NewClient("auto", address);
    EXPECT_FALSE(c.ok()) << address;
  }
  EXPECT_EQ(NewClient("auto", "127.0.0.1").error().message(),
            "address 127.0.0.1: missing port in address");
}

TEST(UdpClient, EachWriteIsOneDatagram) {
  auto fake = fake::FakeAggregator::ListenUdp("127.0.0.1:0");
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  auto c = MustClient((*fake)->address());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Write("first").err);
  EXPECT_FALSE(c->Write("").err);  // the sender's probe
  WriteResult r = c->Write("third");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 5u);
  // The empty write counts as well: it arrives as a datagram of zero bytes, which the fake records
  // like the others.
  ASSERT_TRUE((*fake)->WaitForPackets(3, seconds(30)));
  auto p = (*fake)->Packets();
  EXPECT_EQ(p[0].bytes, "first");
  EXPECT_EQ(p[1].bytes, "");
  EXPECT_EQ(p[2].bytes, "third");
  c->Reset();  // nothing to reset
  EXPECT_FALSE(c->Close());
  EXPECT_TRUE(c->Write("late").err);
}

TEST(UdpClient, EmptyWriteSucceedsWithNobodyListening) {
  auto c = MustClient(rt::Sprintf("127.0.0.1:%d", testbed::FreePort()));
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(c->Write("").err);
}

TEST(UnixClient, ConnectsOnFirstWriteAndAgainAfterReset) {
  testbed::TempDir dir;
  const std::string path = dir.path() + "/ipc.gob";
  auto c = MustClient(path);
  ASSERT_TRUE(c);
  // Nothing listens on the path yet. Even an empty write has to connect, so it reports the
  // failure, with the underlying error as its cause.
  WriteResult r = c->Write("");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "UnixClient.Write: cannot connect");
  EXPECT_TRUE(r.err.cause());

  auto fake = fake::FakeAggregator::ListenUnix(path);
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  r = c->Write("");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 0u);
  ASSERT_TRUE(testbed::WaitUntil([&] { return (*fake)->Connections() == 1; }, seconds(30)));
  c->Reset();
  // Reset alone does not connect. The second connection appears only because of this write.
  EXPECT_FALSE(c->Write("").err);
  ASSERT_TRUE(testbed::WaitUntil([&] { return (*fake)->Connections() == 2; }, seconds(30)));

  EXPECT_FALSE(c->Close());
  r = c->Write("x");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "UnixClient.Write: closed");
}

TEST(UnixClient, LostConnectionFailsOnceThenReconnects) {
  testbed::TempDir dir;
  auto fake = fake::FakeAggregator::ListenUnix(dir.path() + "/agg");
  ASSERT_TRUE(fake.ok()) << fake.error().message();
  auto c = MustClient((*fake)->address());
  ASSERT_TRUE(c);
  // A frame of the binary format, so the fake can split the stream.
  std::string frame(16, '\0');
  // The first two bytes are the big-endian length, here 0x0010 = 16: a header with zero records.
  frame[1] = 16;
  ASSERT_FALSE(c->Write(frame).err);
  ASSERT_TRUE((*fake)->WaitForPackets(1, seconds(30)));
  (*fake)->DropConnections();
  // The peer is gone: a write fails and drops the connection, the next
  // one connects again.
  bool failed = false;
  // The fake clears its drop flag just before it closes the sockets, so early writes may still
  // succeed. Hence the loop tries up to 100 times for the first failure.
  for (int i = 0; i < 100 && !failed; ++i) failed = static_cast<bool>(c->Write(frame).err);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(c->Write(frame).err);
  EXPECT_TRUE((*fake)->WaitForPackets(2, seconds(30)));
  EXPECT_EQ((*fake)->Connections(), 2);
}

TEST(DummyClient, BufferHoldsLinesOfEveryWrite) {
  auto c = MustClient(kDummyAddress);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Write("a b").n, 3u);
  // This text already ends in a line feed, so no second one is added, and the empty write after it
  // adds nothing.
  c->Write("c\n");
  c->Write("");
  EXPECT_EQ(DummyBuffer(), "a b\nc\n");
  // A new dummy client starts with an empty buffer.
  MustClient(kDummyAddress);
  EXPECT_EQ(DummyBuffer(), "");
}

}  // namespace
}  // namespace qx::aggregator

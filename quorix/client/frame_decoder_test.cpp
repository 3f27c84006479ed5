/*
 * Checks the frame decoder on hand-built byte streams and on the real output of the updater
 * program. The helpers build valid frames or bare length prefixes, which the tests push whole,
 * split or damaged, looking at the events or error of each call. One decoder is often reused
 * within a test, because what it keeps between calls is part of what is checked.
 */
#include "quorix/client/frame_decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "quorix/internal/ipc/frame.h"

namespace quorix::client {
namespace {

std::string FrameOf(const pb::UpdaterEvent& event) {
  std::string body;
  event.SerializeToString(&body);
  return ipc::EncodeFrame(body);
}

pb::UpdaterEvent LogEvent(const std::string& text) {
  pb::UpdaterEvent event;
  event.mutable_log()->set_message(text);
  return event;
}

// Writes only the big-endian length, so a test can announce a body that never arrives: Prefix(1)
// is the bytes 0, 0, 0, 1.
std::string Prefix(uint32_t length) {
  return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                     static_cast<char>(length >> 8), static_cast<char>(length)};
}

TEST(FrameDecoder, LengthLimitIsCheckedBeforeTheBody) {
  FrameDecoder at_limit;
  // Exactly the limit is accepted, so the decoder returns no events and waits for the body; one
  // byte more, below, fails on the prefix alone.
  auto waiting = at_limit.push(Prefix(33554432));
  ASSERT_TRUE(waiting.ok());
  EXPECT_TRUE(waiting->empty());

  FrameDecoder over_limit;
  auto refused = over_limit.push(Prefix(33554433));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "protobuf frame exceeds 33554432 bytes");
  EXPECT_TRUE(refused.error().Is(kInvalidData));
}

TEST(FrameDecoder, SplitsChunksIntoEvents) {
  FrameDecoder decoder;
  // A zero-length frame is an event without a kind.
  auto empty = decoder.push(Prefix(0));
  ASSERT_TRUE(empty.ok());
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].kind_case(), pb::UpdaterEvent::KIND_NOT_SET);

  // Three bytes wait; the fourth completes the length.
  const std::string one = FrameOf(LogEvent("one"));
  auto partial = decoder.push(one.substr(0, 3));
  ASSERT_TRUE(partial.ok());
  EXPECT_TRUE(partial->empty());
  auto rest = decoder.push(one.substr(3));
  ASSERT_TRUE(rest.ok());
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].log().message(), "one");

  // Two whole frames and half of a third, then the rest of the third.
  const std::string third = FrameOf(LogEvent("three"));
  // The cut after 6 bytes leaves the third frame with its 4 length bytes and 2 bytes of body, so
  // the decoder knows the length but must wait.
  auto two = decoder.push(FrameOf(LogEvent("a")) + FrameOf(LogEvent("b")) + third.substr(0, 6));
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].log().message(), "a");
  EXPECT_EQ((*two)[1].log().message(), "b");
  auto last = decoder.push(third.substr(6));
  ASSERT_TRUE(last.ok());
  ASSERT_EQ(last->size(), 1u);
  EXPECT_EQ((*last)[0].log().message(), "three");
}

TEST(FrameDecoder, ABadFrameWithholdsTheWholeChunkAndStays) {
  FrameDecoder decoder;
  // 0x0e is 1 * 8 + 6: a tag for field 1 with wire type 6, which protobuf does not define, so the
  // one-byte body cannot be decoded.
  const std::string bad = Prefix(1) + std::string(1, '\x0e');
  auto failed = decoder.push(FrameOf(LogEvent("good")) + bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "failed to decode Protobuf message: invalid wire type value: 6");
  // The good frame was dropped from the buffer but the bad one is now at its front, so the new
  // valid frame behind it is never reached.
  auto again = decoder.push(FrameOf(LogEvent("later")));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), failed.error().text());
}

// The bytes the real sidecar writes for its capabilities.
TEST(FrameDecoder, ReadsTheSidecarsCapabilities) {
  FILE* out = ::popen(QUORIX_UPDATER_PATH " -capabilities </dev/null", "r");
  ASSERT_NE(out, nullptr);
  std::string bytes;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0) bytes.append(chunk, n);
  ASSERT_EQ(::pclose(out), 0);

  FrameDecoder decoder;
  std::vector<pb::UpdaterEvent> events;
  // Byte by byte, as the slowest pipe would deliver them.
  for (char c : bytes) {
    auto got = decoder.push(std::string_view(&c, 1));
    ASSERT_TRUE(got.ok()) << got.error().text();
    events.insert(events.end(), got->begin(), got->end());
  }
  ASSERT_EQ(events.size(), 1u);
  pb::UpdaterEvent expected;
  // Skipping the 4 length bytes leaves exactly one body, since the check above found a single
  // event.
  ASSERT_TRUE(expected.ParseFromString(bytes.substr(4)));
  EXPECT_EQ(events[0].SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(events[0].capabilities().ipc(), 3u);
  EXPECT_FALSE(events[0].capabilities().operations().empty());
}

}  // namespace
}  // namespace quorix::client

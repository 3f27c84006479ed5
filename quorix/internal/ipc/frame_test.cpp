/*
 * Exercises the frame reader and writer with hand-built bytes held in memory, then with real
 * pipes. In-memory cases go through StringReader and StringWriter, whose consumed count and
 * collected data show how far a read went and exactly what was written. The pipe tests cover what
 * memory cannot: a closed read end, and descriptors that return early because they are
 * non-blocking. Each test builds its own readers, writers and messages, but the ignored SIGPIPE
 * setting applies to the whole process once made.
 */
#include "quorix/internal/ipc/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/errs/text.h"

namespace quorix::ipc {
namespace {

using quorix::updater::v1::UpdaterEvent;
using quorix::updater::v1::UpdaterRequest;

std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A body of exactly `size` bytes that decodes as UpdaterRequest: one
// undeclared length-delimited field (number 5) filling the frame.
std::string FillerBody(size_t size) {
  // One tag byte and four length bytes come off the total, so `size` must be at least 5. For
  // 33554432 the payload is 33554427.
  size_t payload = size - 1 - 4;
  std::string body = Bytes({0x2A});
  for (int i = 0; i < 4; ++i) {
    // Varint groups go low seven bits first, with the high bit set on all but the last. 33554427
    // becomes FB FF FF 0F.
    body.push_back(static_cast<char>((payload & 0x7F) | (i < 3 ? 0x80 : 0)));
    payload >>= 7;
  }
  body.resize(size, 'x');
  return body;
}

TEST(IpcReadFrame, ShortAndBrokenInputs) {
  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  // The limit case is one byte over: 0x02000001 is 33554433. In the UTF-8 case, 0xC3 opens a
  // two-byte sequence that 0x28 cannot continue.
  const Case cases[] = {
      {"empty input", "", "EOF"},
      {"two bytes", Bytes({0, 0}), "unexpected EOF"},
      {"three bytes", Bytes({0, 0, 0}), "unexpected EOF"},
      {"body shorter than announced", Bytes({0, 0, 0, 5, 0x0A, 0x00}), "unexpected EOF"},
      {"over the limit", Bytes({0x02, 0x00, 0x00, 0x01}), "frame too large: 33554433"},
      {"largest prefix", Bytes({0xFF, 0xFF, 0xFF, 0xFF}), "frame too large: 4294967295"},
      {"wrong wire type", Bytes({0, 0, 0, 2, 0x08, 0x01}),
       "decode quorix.updater.v1.UpdaterRequest: invalid encoding"},
      {"invalid utf-8", Bytes({0, 0, 0, 6, 0x12, 0x04, 0x0A, 0x02, 0xC3, 0x28}),
       "decode quorix.updater.v1.UpdaterRequest: invalid encoding"},
      {"truncated field", Bytes({0, 0, 0, 2, 0x12, 0x05}),
       "decode quorix.updater.v1.UpdaterRequest: invalid encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader reader(c.input);
    UpdaterRequest request;
    const Error err = ReadFrame(reader, request);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.error);
    // Only a wholly empty input carries the end-of-input kind; a cut prefix or body must not look
    // like a clean end.
    EXPECT_EQ(err.Is(kEndOfInput), c.input.empty());
  }
}

TEST(IpcReadFrame, OverLimitReadsNoBodyByte) {
  const std::string input = Bytes({0x02, 0x00, 0x00, 0x01}) + std::string(64, 'x');
  StringReader reader(input);
  UpdaterRequest request;
  EXPECT_EQ(ReadFrame(reader, request).text(), "frame too large: 33554433");
  EXPECT_EQ(reader.consumed(), 4u);
}

TEST(IpcReadFrame, EmptyBodyDecodesToDefaults) {
  StringReader reader(Bytes({0, 0, 0, 0}));
  UpdaterRequest request;
  // Set beforehand so that the test also proves ReadFrame clears old contents, even for a
  // zero-length body.
  request.mutable_hello()->set_ipc_max(3);
  ASSERT_FALSE(ReadFrame(reader, request));
  EXPECT_FALSE(request.has_hello());
  EXPECT_EQ(request.op_case(), UpdaterRequest::OP_NOT_SET);
}

TEST(IpcReadFrame, StopsAtTheEndOfItsFrame) {
  // 0x72 0x00 is field 14 with length zero; the three 0xFF bytes lie past the frame and must stay
  // unread, leaving 4 + 2 consumed.
  const std::string input = Bytes({0, 0, 0, 2, 0x72, 0x00, 0xFF, 0xFF, 0xFF});
  StringReader reader(input);
  UpdaterRequest request;
  ASSERT_FALSE(ReadFrame(reader, request));
  EXPECT_TRUE(request.has_status());
  EXPECT_EQ(reader.consumed(), 6u);
}

TEST(IpcReadFrame, BodyAtTheLimitIsRead) {
  const std::string body = FillerBody(kMaxFrameBody);
  ASSERT_EQ(body.size(), kMaxFrameBody);
  StringReader reader(EncodeFrame(body));
  UpdaterRequest request;
  ASSERT_FALSE(ReadFrame(reader, request));
  // The filler survives as a single unknown field, which shows the whole body was parsed as one
  // piece.
  EXPECT_EQ(request.GetReflection()->GetUnknownFields(request).field_count(), 1);
}

TEST(IpcWriteFrame, PrefixIsBigEndianBodyLength) {
  UpdaterEvent event;
  event.mutable_log()->set_message("abcdef");  // 0x22 0x08 0x0A 0x06 + 6 bytes
  StringWriter writer;
  ASSERT_FALSE(WriteFrame(writer, event));
  ASSERT_FALSE(WriteFrame(writer, event));
  const std::string one = Bytes({0, 0, 0, 0x0A, 0x22, 0x08, 0x0A, 0x06}) + "abcdef";
  EXPECT_EQ(writer.data(), one + one);
}

TEST(IpcWriteFrame, RefusesBodyOverTheLimit) {
  UpdaterEvent event;
  // The text alone fills the limit, so the tags and lengths around it push the body over.
  event.mutable_log()->set_message(std::string(kMaxFrameBody, 'x'));
  StringWriter writer;
  const Error err = WriteFrame(writer, event);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "frame too large: " + std::to_string(event.ByteSizeLong()));
  EXPECT_TRUE(writer.data().empty());
}

TEST(IpcWriteFrame, ClosedPipeIsAnErrorValue) {
  // Without this, writing to the closed pipe would raise SIGPIPE and kill the test process before
  // write could return EPIPE.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  FdWriter writer(fds[1]);
  UpdaterEvent event;
  event.mutable_result()->mutable_ok();
  const Error err = WriteFrame(writer, event);
  close(fds[1]);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "write: Broken pipe");
}

TEST(IpcFdReader, FrameSplitAcrossManyWritesArrivesWhole) {
  // Non-blocking on both ends, as a descriptor inherited from a host may be.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  UpdaterRequest sent;
  sent.mutable_hello()->set_ipc_min(3);
  sent.mutable_hello()->set_ipc_max(3);
  sent.mutable_runtime()->set_data_dir("/tmp/d\xC3\xA9");
  sent.mutable_profile()->add_index_urls(std::string(200000, 'u'));  // over a pipe's buffer
  sent.mutable_status();
  std::string body;
  ASSERT_TRUE(sent.SerializeToString(&body));
  const std::string frame = EncodeFrame(body);
  // Writing needs its own thread: the frame exceeds the pipe's buffer, so the writer must wait for
  // the reader to drain it.
  std::thread feeder([&] {
    FdWriter writer(fds[1]);
    for (size_t i = 0; i < 64; ++i) {  // the first bytes one at a time
      EXPECT_FALSE(writer.Write(std::string_view(&frame[i], 1)));
      std::this_thread::yield();
    }
    EXPECT_FALSE(writer.Write(std::string_view(frame).substr(64)));
    // Closing the write end lets a reader still expecting bytes see the end of input instead of
    // polling forever.
    close(fds[1]);
  });
  FdReader reader(fds[0]);
  UpdaterRequest received;
  const Error err = ReadFrame(reader, received);
  // Joined before the ASSERT below, which returns on failure; destroying a joinable thread would
  // terminate the process.
  feeder.join();
  close(fds[0]);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(received.runtime().data_dir(), "/tmp/d\xC3\xA9");
  EXPECT_TRUE(received.has_status());
}

}  // namespace
}  // namespace quorix::ipc

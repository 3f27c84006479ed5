// Black-box tests of the built quorix-updater: exact input bytes in, exact
// output bytes, standard error texts and exit statuses out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quorix/api/updater/v1/updater.pb.h"
#include "quorix/internal/ipc/frame.h"
#include "testing/sidecar_process/sidecar_process.h"

namespace {

namespace pb = quorix::updater::v1;

// Runs the built quorix-updater as a child process and compares its complete output with expected
// bytes. A bad command line or an unreadable request ends with status 2 and a text on standard
// error. Once a request has been decoded, failures travel as events on standard output with status
// 0, after a leading capabilities frame, so most expected answers are CapabilitiesFrame() followed
// by one more frame. The signal tests use a hook that runs before the input is sent, and must
// first wait until the process has armed its interrupt watch.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

using zub::sidecar_process::Frame;
using zub::sidecar_process::Outcome;
using zub::sidecar_process::SpawnOptions;

Outcome Sidecar(std::vector<std::string> args, const std::string& input, SpawnOptions opts = {}) {
  // Replaces whatever limit the caller passed, so a sidecar that hangs fails its test after ten
  // seconds.
  opts.limit = std::chrono::seconds(10);
  Outcome run = zub::sidecar_process::Run(QUORIX_UPDATER_PATH, std::move(args), input, opts);
  EXPECT_EQ(run.err.find("[timed out]"), std::string::npos) << "sidecar did not finish";
  return run;
}

std::string EngineVersion() {
  const Outcome run = Sidecar({"-version"}, "");
  // Cuts the line end, which -version prints but the capabilities event does not carry.
  return run.err.substr(0, run.err.size() - 1);
}

// The capabilities frame, spelled out byte for byte.
std::string CapabilitiesFrame() {
  const std::string version = EngineVersion();
  std::string body = Bytes({0x08, 0x03, 0x12, 0x0B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0x08, 0x09, 0x0A, 0x0B, 0x1A, 0x02, 0x01, 0x02, 0x22, 0x03, 0x08,
                            0xAC, 0x02, 0x2A, 0x04, 0x08, 0x80, 0xA3, 0x05, 0x32});
  // One byte is enough for a protobuf length below 128. A version with a build suffix, such as
  // 0.4.23+0123456789ab, has 19 characters and makes the body 31 + 1 + 19 = 51 bytes, so the
  // length pushed for the event fits in one byte as well.
  body.push_back(static_cast<char>(version.size()));
  body += version;
  std::string event = Bytes({0x0A});
  event.push_back(static_cast<char>(body.size()));
  return quorix::ipc::EncodeFrame(event + body);
}

// Sets just the code and the message. As the tests compare whole outputs, a match also shows that
// the sidecar filled in no other field of the error.
std::string FailedFrame(pb::ErrorCode code, const std::string& message) {
  pb::UpdaterEvent event;
  auto* error = event.mutable_failed()->mutable_error();
  error->set_code(code);
  error->set_message(message);
  return Frame(event);
}

pb::UpdaterRequest Hello(uint32_t min, uint32_t max) {
  pb::UpdaterRequest r;
  r.mutable_hello()->set_ipc_min(min);
  r.mutable_hello()->set_ipc_max(max);
  return r;
}

TEST(SidecarCli, Version) {
  // The version option wins over -capabilities in either order, and over a --worker that lacks its
  // data directory.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-version"},
                                             {"--version"},
                                             {"-version=true", "-capabilities"},
                                             {"-capabilities", "--version", "--worker", "s"}}) {
    const Outcome run = Sidecar(args, "ignored");
    EXPECT_EQ(run.status, 0);
    // The whole text must match, line end included: either 0.4.23 alone or with a plus sign and
    // twelve hex digits.
    EXPECT_TRUE(std::regex_match(run.err, std::regex("0\\.4\\.23(\\+[0-9a-f]{12})?\n"))) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

TEST(SidecarCli, CapabilitiesIsOneExactFrame) {
  const std::string expected = CapabilitiesFrame();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-capabilities"}, {"--capabilities=true", "--data-dir", "/x"}}) {
    // Standard input is not read, not even when it stays open.
    const Outcome run = Sidecar(args, Bytes({0x00, 0x00, 0x00, 0x05}), {.close_stdin = false});
    // The input announces a body of five bytes that never comes, so a process that read it would
    // still be waiting when the limit ran out.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, expected);
  }
}

TEST(SidecarCli, BadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // before the usage text; empty for help
  };
  // Messages name an option with one dash even when it was typed with two, as --worker shows,
  // while a syntax error repeats the argument as given. Parsing ends at the first problem or at
  // help, so the -version after --help has no effect.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"--worker"}, "flag needs an argument: -worker\n"},
      {{"-capabilities=maybe"}, "invalid boolean value \"maybe\" for -capabilities: parse error\n"},
      {{"---version"}, "bad flag syntax: ---version\n"},
      {{"-h"}, ""},
      {{"--help", "-version"}, ""},
  };
  const std::string usage =
      "Usage of quorix-updater:\n"
      "  -capabilities\n    \tprint Capabilities event and exit\n"
      "  -data-dir string\n    \tengine data directory (required with --worker)\n"
      "  -version\n    \tprint engine version\n"
      "  -worker string\n    \tapply session id\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome run = Sidecar(c.args, "");
    EXPECT_EQ(run.status, 2);
    // Help goes to standard error with status 2 too; it differs from an error only in having no
    // first line.
    EXPECT_EQ(run.err, c.first_line + usage);
    EXPECT_EQ(run.out, "");
  }
}

TEST(SidecarCli, WorkerNeedsDataDir) {
  const Outcome run = Sidecar({"-worker", "sess-0011223344556677"}, "");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "--data-dir is required with --worker\n");
  // An empty worker id falls through to request mode.
  const Outcome empty = Sidecar({"-worker="}, "");
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "empty stdin\n");
  // Parsing stops at the first argument that is not an option.
  const Outcome stop = Sidecar({"--", "-version"}, "");
  EXPECT_EQ(stop.err, "empty stdin\n");
}

TEST(SidecarCli, UnreadableRequests) {
  struct Case {
    const char* name;
    std::string input;
    bool close_stdin;
    std::string err;
  };
  // A frame starts with a four-byte length, highest byte first: 02 00 00 01 is 2 * 16777216 + 1 =
  // 33554433, one more than 32 MiB. Input that ends before its first byte has its own text, while
  // an end inside the length or the body is an unexpected EOF. In the UTF-8 case, 0xC3 opens a
  // two-byte character that 0x28 cannot continue.
  const Case cases[] = {
      {"empty stdin", "", true, "empty stdin\n"},
      {"two bytes", Bytes({0x00, 0x00}), true, "unexpected EOF\n"},
      {"three bytes", Bytes({0x00, 0x00, 0x00}), true, "unexpected EOF\n"},
      {"short body", Bytes({0x00, 0x00, 0x00, 0x04, 0x0A, 0x02}), true, "unexpected EOF\n"},
      {"over the limit", Bytes({0x02, 0x00, 0x00, 0x01}), true, "frame too large: 33554433\n"},
      // The length alone refuses the frame: no body byte is awaited.
      {"over the limit, stdin open", Bytes({0x02, 0x00, 0x00, 0x01}) + "abc", false,
       "frame too large: 33554433\n"},
      {"invalid utf-8", Bytes({0x00, 0x00, 0x00, 0x06, 0x12, 0x04, 0x0A, 0x02, 0xC3, 0x28}), true,
       "decode quorix.updater.v1.UpdaterRequest: invalid encoding\n"},
      {"wrong wire type", Bytes({0x00, 0x00, 0x00, 0x02, 0x0A, 0x00 + 0x01}), true,
       "decode quorix.updater.v1.UpdaterRequest: invalid encoding\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Sidecar({}, c.input, {.close_stdin = c.close_stdin});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, c.err);
    // Not even the capabilities frame is written when the request cannot be read.
    EXPECT_EQ(run.out, "");
  }
}

TEST(SidecarCli, EmptyClientHello) {
  // A length of zero is a valid frame whose message has no fields. It is decoded and answered with
  // an event and status 0, not refused as unreadable.
  const std::string caps = CapabilitiesFrame();
  for (const std::string& input :
       {Bytes({0x00, 0x00, 0x00, 0x00}), Bytes({0x00, 0x00, 0x00, 0x02, 0x0A, 0x00}),
        // Bytes after the request frame are ignored.
        Bytes({0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})}) {
    const Outcome run = Sidecar({}, input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, caps + FailedFrame(pb::ERROR_CODE_PROTOCOL_MISMATCH, "missing ClientHello"));
  }
}

TEST(SidecarCli, ProtocolWindow) {
  const std::string caps = CapabilitiesFrame();
  // Reaching this failure proves that the window was accepted, because the requests below carry no
  // profile or runtime.
  const std::string invalid =
      FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "profile and runtime required");
  struct Case {
    uint32_t min, max;
    std::string answer;
  };
  // The engine speaks version 3 and both ends of the window count. 1..2 stops below it and 4..9
  // starts above it, while 0..3, 3..3, 3..7 and 2..4 contain it.
  const Case cases[] = {
      {1, 2, FailedFrame(pb::ERROR_CODE_UPDATER_TOO_NEW, "host IPC window is older than engine")},
      {4, 9, FailedFrame(pb::ERROR_CODE_UPDATER_TOO_OLD, "host IPC window is newer than engine")},
      {0, 3, invalid},
      {3, 3, invalid},
      {3, 7, invalid},
      {2, 4, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << ".." << c.max);
    pb::UpdaterRequest r = Hello(c.min, c.max);
    r.mutable_check();
    const Outcome run = Sidecar({}, Frame(r));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, caps + c.answer);
  }
}

TEST(SidecarCli, ValidateOpenMessagesInOrder) {
  // Each step mends the previous failure and meets the next one.
  pb::UpdaterRequest r = Hello(3, 3);
  r.mutable_check();
  using Step = void (*)(pb::UpdaterRequest&);
  // The table follows the order in which the sidecar checks a request. The current code of -1 set
  // in the second step is reported only in the fifth, once the product, the keys and the URLs are
  // there. A step must therefore stay in its place when a check is added.
  const std::pair<Step, std::string> steps[] = {
      {[](pb::UpdaterRequest& r) { r.mutable_profile(); },
       FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "profile and runtime required")},
      {[](pb::UpdaterRequest& r) { r.mutable_runtime()->set_current_code(-1); },
       FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "product required")},
      {[](pb::UpdaterRequest& r) { r.mutable_profile()->set_product("Zub Console"); },
       FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "trustedKeys required")},
      {[](pb::UpdaterRequest& r) { r.mutable_profile()->add_trusted_keys(); },
       FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "entryUrls or indexUrls required")},
      {[](pb::UpdaterRequest& r) { r.mutable_profile()->add_entry_urls("https://127.0.0.1/d"); },
       FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "currentCode must not be negative")},
      {[](pb::UpdaterRequest& r) { r.mutable_runtime()->set_current_code(1013099); },
       FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "channel required")},
      {[](pb::UpdaterRequest& r) {
         // The channel and the list are set together: a channel alone would end the
         // missing-channel failure but not show that the list restricts it.
         r.mutable_runtime()->set_channel("beta");
         r.mutable_profile()->add_allowed_channels("stable");
       },
       FailedFrame(pb::ERROR_CODE_CHANNEL_NOT_ALLOWED, "channel not in allowedChannels")},
      {[](pb::UpdaterRequest& r) { r.mutable_profile()->add_allowed_channels("beta"); },
       FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "dataDir required")},
      {[](pb::UpdaterRequest& r) {
         // The directory does not exist, yet this stage asks only that one is named, and the
         // cancel below succeeds with it.
         r.mutable_runtime()->set_data_dir("/nonexistent/quorix");
         r.mutable_runtime()->mutable_install()->set_install_root("/opt/zub");
       },
       FailedFrame(pb::ERROR_CODE_LAYOUT_UNSUPPORTED, "placement required")},
  };
  const std::string caps = CapabilitiesFrame();
  for (const auto& [step, answer] : steps) {
    // Changes the same request each time, so the mends of earlier steps stay in force.
    step(r);
    const Outcome run = Sidecar({}, Frame(r));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, caps + answer);
  }
  // Valid now: a cancel is acknowledged, no operation is "missing operation".
  r.mutable_runtime()->mutable_install()->set_placement(pb::PLACEMENT_IN_PLACE);
  // Takes the place of the check operation, since a request holds one operation at a time.
  r.mutable_cancel();
  pb::UpdaterEvent ok;
  ok.mutable_result()->mutable_ok();
  EXPECT_EQ(Sidecar({}, Frame(r)).out, caps + Frame(ok));
  // Leaves the request valid but without an operation, which is reported only after the profile
  // and runtime have passed.
  r.clear_op();
  const Outcome missing = Sidecar({}, Frame(r));
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, caps + FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "missing operation"));
}

// True once the process blocks SIGINT in its main thread, i.e. its interrupt
// watch is armed.
bool WaitInterruptWatch(pid_t pid) {
  // Gives up after 1000 rounds of 5 ms, about five seconds. The status file is opened anew each
  // time, because an open stream would not show later changes.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The mask is hexadecimal with bit n - 1 standing for signal n, so SIGINT, signal 2, is 0x2.
      // The conversion skips the blank after the seven characters of "SigBlk:".
      if (line.rfind("SigBlk:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & 0x2)) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(SidecarCli, InterruptsWhileWaitingDoNotEndTheRequest) {
  pb::UpdaterRequest r = Hello(3, 3);
  r.mutable_cancel();
  r.mutable_runtime()->set_data_dir("/nonexistent");
  const Outcome run = Sidecar({}, Frame(r), {.before_input = [](pid_t pid) {
                                // An interrupt sent before the watch is armed would end the
                                // process by default, so the signals must wait for it.
                                ASSERT_TRUE(WaitInterruptWatch(pid));
                                kill(pid, SIGINT);
                                kill(pid, SIGINT);
                                kill(pid, SIGINT);
                              }});
  // The request sent after the three interrupts is still read and answered. It has a runtime but
  // no profile, hence the failure expected below.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, CapabilitiesFrame() + FailedFrame(pb::ERROR_CODE_PROFILE_INVALID,
                                                       "profile and runtime required"));
}

TEST(SidecarCli, TerminationStillEndsTheRequest) {
  // Only the interrupt signal is watched: a host that ends the sidecar with
  // SIGTERM while it waits for its request does not have to wait.
  const Outcome run = Sidecar({}, "", {.close_stdin = false, .before_input = [](pid_t pid) {
                                         // Waits for the same armed state as the interrupt test,
                                         // so the different outcome is due to the signal and not
                                         // to its timing.
                                         ASSERT_TRUE(WaitInterruptWatch(pid));
                                         kill(pid, SIGTERM);
                                       }});
  // The process was ended by the signal, so there is no exit status and the outcome holds -1.
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.out, "");
}

TEST(SidecarCli, UnwritableAnswerExitsOne) {
  // An empty request is enough, as it is answered with events and so forces a write. The program
  // ignores SIGPIPE, so the closed pipe shows up as a write error with status 1 and not as a death
  // by signal.
  const Outcome run = Sidecar({}, Bytes({0x00, 0x00, 0x00, 0x00}), {.close_stdout_early = true});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "write: Broken pipe\n");
}

}  // namespace

// Black-box tests of the built quorix-updater: exact input bytes in, exact
// output bytes, standard error texts and exit statuses out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

extern char** environ;

namespace {

namespace pb = quorix::updater::v1;

std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

struct Outcome {
  int status = -1;  // exit status; -1 when killed or timed out
  std::string out;
  std::string err;
};

struct SpawnOptions {
  bool close_stdin = true;                            // close stdin once the input is written
  bool close_stdout_early = false;                    // the host stops reading at once
  std::function<void(pid_t)> before_input = nullptr;  // runs once the process started
};

// Starts the sidecar with `args`, feeds `input` and collects both output
// streams until it exits (10 s at most, then it is killed).
Outcome Sidecar(std::vector<std::string> args, const std::string& input, SpawnOptions opts = {}) {
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  args.insert(args.begin(), QUORIX_UPDATER_PATH);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  Outcome run;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << rc;
    return run;
  }
  if (opts.before_input) opts.before_input(pid);
  if (opts.close_stdout_early) {
    close(out[0]);
    out[0] = -1;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int stdin_fd = in[1];
  if (input.empty() && opts.close_stdin) {
    close(stdin_fd);
    stdin_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (out[0] >= 0 || err[0] >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "sidecar did not finish";
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0},
                     {err[0], POLLIN, 0},
                     {written < input.size() ? stdin_fd : -1, POLLOUT, 0}};
    poll(fds, 3, 100);
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        (i == 0 ? out[0] : err[0]) = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(stdin_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) written = input.size();  // the sidecar stopped reading
      if (written == input.size() && opts.close_stdin) {
        close(stdin_fd);
        stdin_fd = -1;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (stdin_fd >= 0) close(stdin_fd);
  if (out[0] >= 0) close(out[0]);
  if (err[0] >= 0) close(err[0]);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Frame(const google::protobuf::Message& m) {
  return quorix::ipc::EncodeFrame(m.SerializeAsString());
}

std::string EngineVersion() {
  const Outcome run = Sidecar({"-version"}, "");
  return run.err.substr(0, run.err.size() - 1);
}

// The capabilities frame, spelled out byte for byte.
std::string CapabilitiesFrame() {
  const std::string version = EngineVersion();
  std::string body = Bytes({0x08, 0x03, 0x12, 0x0B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0x08, 0x09, 0x0A, 0x0B, 0x1A, 0x02, 0x01, 0x02, 0x22, 0x03, 0x08,
                            0xAC, 0x02, 0x2A, 0x04, 0x08, 0x80, 0xA3, 0x05, 0x32});
  body.push_back(static_cast<char>(version.size()));
  body += version;
  std::string event = Bytes({0x0A});
  event.push_back(static_cast<char>(body.size()));
  return quorix::ipc::EncodeFrame(event + body);
}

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
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-version"},
                                             {"--version"},
                                             {"-version=true", "-capabilities"},
                                             {"-capabilities", "--version", "--worker", "s"}}) {
    const Outcome run = Sidecar(args, "ignored");
    EXPECT_EQ(run.status, 0);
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
    EXPECT_EQ(run.out, "");
  }
}

TEST(SidecarCli, EmptyClientHello) {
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
  const std::string invalid =
      FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "profile and runtime required");
  struct Case {
    uint32_t min, max;
    std::string answer;
  };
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
         r.mutable_runtime()->set_channel("beta");
         r.mutable_profile()->add_allowed_channels("stable");
       },
       FailedFrame(pb::ERROR_CODE_CHANNEL_NOT_ALLOWED, "channel not in allowedChannels")},
      {[](pb::UpdaterRequest& r) { r.mutable_profile()->add_allowed_channels("beta"); },
       FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "dataDir required")},
      {[](pb::UpdaterRequest& r) {
         r.mutable_runtime()->set_data_dir("/nonexistent/quorix");
         r.mutable_runtime()->mutable_install()->set_install_root("/opt/zub");
       },
       FailedFrame(pb::ERROR_CODE_LAYOUT_UNSUPPORTED, "placement required")},
  };
  const std::string caps = CapabilitiesFrame();
  for (const auto& [step, answer] : steps) {
    step(r);
    const Outcome run = Sidecar({}, Frame(r));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, caps + answer);
  }
  // Valid now: a cancel is acknowledged, no operation is "missing operation".
  r.mutable_runtime()->mutable_install()->set_placement(pb::PLACEMENT_IN_PLACE);
  r.mutable_cancel();
  pb::UpdaterEvent ok;
  ok.mutable_result()->mutable_ok();
  EXPECT_EQ(Sidecar({}, Frame(r)).out, caps + Frame(ok));
  r.clear_op();
  const Outcome missing = Sidecar({}, Frame(r));
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, caps + FailedFrame(pb::ERROR_CODE_PROFILE_INVALID, "missing operation"));
}

// True once the process blocks SIGINT in its main thread, i.e. its interrupt
// watch is armed.
bool WaitInterruptWatch(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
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
                                ASSERT_TRUE(WaitInterruptWatch(pid));
                                kill(pid, SIGINT);
                                kill(pid, SIGINT);
                                kill(pid, SIGINT);
                              }});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, CapabilitiesFrame() + FailedFrame(pb::ERROR_CODE_PROFILE_INVALID,
                                                       "profile and runtime required"));
}

TEST(SidecarCli, TerminationStillEndsTheRequest) {
  // Only the interrupt signal is watched: a host that ends the sidecar with
  // SIGTERM while it waits for its request does not have to wait.
  const Outcome run = Sidecar({}, "", {.close_stdin = false, .before_input = [](pid_t pid) {
                                         ASSERT_TRUE(WaitInterruptWatch(pid));
                                         kill(pid, SIGTERM);
                                       }});
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.out, "");
}

TEST(SidecarCli, UnwritableAnswerExitsOne) {
  const Outcome run = Sidecar({}, Bytes({0x00, 0x00, 0x00, 0x00}), {.close_stdout_early = true});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "write: Broken pipe\n");
}

}  // namespace

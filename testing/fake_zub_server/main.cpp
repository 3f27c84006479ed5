// The fake Zub server as a program: for tests that need a separate process
// and as the stand-in `zub-server` of the runtime suite.
//
//   fake_zub_server [--script FILE] [--record FILE] [--port N]
//                   [--tls-cert FILE --tls-key FILE] [--write-metadata]
//   fake_zub_server --version
//
// Without arguments (as the console starts `zub-server`) it takes the script
// from $ZUB_FAKE_SERVER_SCRIPT, the record file from $ZUB_FAKE_SERVER_RECORD
// and the port from $ZUB_FAKE_SERVER_PORT when they are set (else a free
// port), answers the local server's device methods by default, and writes
// the metadata file. Without a script it answers the demo workspace it
// carries (demo_workspace.h); a test that wants a bare server gives it the
// script {}.
// With --write-metadata (or without arguments) it writes
// <ZUB_HOME>/run/server.json with endpoint, token and pid, and removes it
// when it stops after a reply marked "exit".
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "testing/fake_zub_server/demo_workspace.h"
#include "testing/fake_zub_server/fake_zub_server.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::filesystem::path zub_home() {
  if (const char* home = std::getenv("ZUB_HOME")) return home;
  if (const char* home = std::getenv("HOME")) return std::filesystem::path(home) / ".zub";
  return ".zub";
}

// Started bare, the program stands in for the local Zub server: the device
// methods and the provisioning operation that the console calls answer as a
// ready machine would (no managed devices, a target ready at the script's
// version, requests that succeed), unless the script answers them itself.
void add_local_server_defaults(nlohmann::json& script) {
  using nlohmann::json;
  const json calls = script.value("calls", json::object());
  const std::string version = script.value("version", std::string("1.13.99"));
  auto fill = [&](const char* table, const char* call, const char* name, json reply) {
    if (calls.is_object() && calls.contains(call)) return;
    json& entries = script[table];
    if (!entries.is_object()) entries = json::object();
    if (!entries.contains(name)) entries[name] = json::array({std::move(reply)});
  };
  fill("methods", "Invoke", "list_managed_devices", {{"result", json::array()}});
  fill("methods", "Invoke", "probe_remote_host",
       {{"result", {{"ZubInstalled", true}, {"ZubVersion", version}, {"ListenReady", true}}}});
  for (const char* name :
       {"register_managed_device", "remove_managed_device", "ensure_remote_service"}) {
    fill("methods", "Invoke", name, {{"result", json::object()}});
  }
  fill("operations", "RunOperation", "provision_remote_host",
       {{"events", {{{"message", "provisioned"}}}}, {"result", json::object()}});
}

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::string script_file, record_file, cert_file, key_file;
  int port = 0;
  bool write_metadata = argc == 1;
  if (argc == 1) {
    if (const char* s = std::getenv("ZUB_FAKE_SERVER_SCRIPT")) script_file = s;
    if (const char* r = std::getenv("ZUB_FAKE_SERVER_RECORD")) record_file = r;
    if (const char* p = std::getenv("ZUB_FAKE_SERVER_PORT")) port = std::atoi(p);
  }
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::runtime_error("missing value for " + arg);
        return argv[++i];
      };
      if (arg == "--version") {
        nlohmann::json script = nlohmann::json::object();
        if (const char* s = std::getenv("ZUB_FAKE_SERVER_SCRIPT")) {
          script = nlohmann::json::parse(slurp(s));
        }
        // "program_version" lets a test run a program whose --version and
        // Ping disagree, as a suite and a server left over from another
        // install do.
        const std::string version = script.value("version", std::string("1.13.99"));
        std::cout << "zub-server " << script.value("program_version", version) << "\n";
        return 0;
      } else if (arg == "--script") {
        script_file = next();
      } else if (arg == "--record") {
        record_file = next();
      } else if (arg == "--port") {
        port = std::stoi(next());
      } else if (arg == "--tls-cert") {
        cert_file = next();
      } else if (arg == "--tls-key") {
        key_file = next();
      } else if (arg == "--write-metadata") {
        write_metadata = true;
      } else {
        throw std::runtime_error("unknown argument " + arg);
      }
    }
    zub::testing::FakeServerOptions options;
    if (!script_file.empty()) {
      options.script = nlohmann::json::parse(slurp(script_file));
    } else if (argc == 1) {
      options.script = zub::testing::demo_workspace();
    }
    if (argc == 1) add_local_server_defaults(options.script);
    if (!record_file.empty()) options.record_file = record_file;
    if (!cert_file.empty()) options.tls_cert_pem = slurp(cert_file);
    if (!key_file.empty()) options.tls_key_pem = slurp(key_file);
    options.address = "127.0.0.1:" + std::to_string(port);
    const nlohmann::json script = options.script;
    zub::testing::FakeZubServer server(std::move(options));

    std::filesystem::path metadata;
    if (write_metadata) {
      const std::filesystem::path run = zub_home() / "run";
      std::filesystem::create_directories(run);
      metadata = run / "server.json";
      nlohmann::json doc = {{"endpoint", server.endpoint()}, {"pid", getpid()}};
      if (script.contains("token")) doc["token"] = script["token"];
      const std::filesystem::path tmp = run / "server.json.tmp";
      std::ofstream(tmp) << doc.dump(2) << "\n";
      std::filesystem::rename(tmp, metadata);
    }
    std::cout << server.port() << std::endl;

    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    while (!g_stop && !server.exit_requested()) usleep(20 * 1000);
    server.shutdown();
    if (!metadata.empty()) {
      std::error_code ec;
      std::filesystem::remove(metadata, ec);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "fake_zub_server: " << e.what() << "\n";
    return 2;
  }
}

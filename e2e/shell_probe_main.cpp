// A program built on the console's shell with two commands of its own, so the
// window tests can check what the console's commands do not exercise yet:
//   "burst" {"count": n}: a worker thread emits "seq" events 0..n-1, then answers;
//   "tally": answers how many times it has run, this call included;
//   "--exit-from-worker=<s>" on the command line: a worker thread ends the
//   program with status s once the window has been up for a moment.
#include <chrono>
#include <string_view>
#include <thread>

#include "console/shell/shell.h"
#include "console/webui/context/application_context.h"

int main(int argc, char** argv) {
  zub::shell::Shell* shell = nullptr;
  std::vector<std::thread> workers;
  int tally = 0;
  zub::shell::ShellCallbacks callbacks;
  callbacks.setup = [&](const std::vector<std::string>& args) {
    shell->focus_main_window();
    constexpr std::string_view kExit = "--exit-from-worker=";
    for (const std::string& arg : args) {
      if (arg.rfind(kExit, 0) != 0) continue;
      const int status = std::stoi(arg.substr(kExit.size()));
      workers.emplace_back([shell, status] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        shell->request_exit(status);
      });
    }
  };
  callbacks.command = [&](const std::string& name, const nlohmann::json& args,
                          zub::shell::CommandReply reply) {
    if (name == "burst") {
      const int count = args.value("count", 0);
      workers.emplace_back([shell, count, reply] {
        for (int i = 0; i < count; ++i) shell->emit("seq", i);
        reply(nlohmann::ordered_json(count));
      });
      return true;
    }
    if (name == "tally") {
      reply(nlohmann::ordered_json(++tally));
      return true;
    }
    return false;
  };
  auto created = zub::shell::Shell::create(zub::webui::build_application_context(), callbacks);
  if (!created.ok()) return 101;
  shell = created->get();
  const int status = shell->run(argc, argv);
  for (auto& w : workers) w.join();
  return status;
}

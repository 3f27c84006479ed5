#include <csignal>
#include <string>
#include <vector>

#include "quorix/strict_proto/strict_decode.h"
#include "run.h"

int main(int argc, char** argv) {
  // A host that stops reading must not kill us mid-answer: writes report
  // EPIPE instead. Standard error carries only our own texts.
  std::signal(SIGPIPE, SIG_IGN);
  quorix::strict_proto::SilenceProtobufLogs();
  return quorix::updater::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}

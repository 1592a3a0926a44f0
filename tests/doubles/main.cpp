// One program for every double, chosen by the name it is started by
// ("ollama", "nvidia-smi", through a link or a copy) or by its first
// argument ("orvane-double ollama serve"). Static, so that it also runs in a
// minimal container image.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/doubles/model_server.h"
#include "tests/doubles/nvidia_smi.h"
#include "tests/doubles/ollama_cli.h"
#include "tests/doubles/speech_server.h"

namespace {

using orvane::doubles::ServeOptions;

// Reads --listen and --scenario; false, after a message, on anything else.
bool readServeFlags(const std::vector<std::string>& args, ServeOptions& options) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const bool hasValue = i + 1 < args.size();
    if (args[i] == "--listen" && hasValue) {
      options.listen = args[++i];
    } else if (args[i] == "--scenario" && hasValue) {
      options.scenarioPath = args[++i];
    } else {
      std::fprintf(stderr, "Error: unknown flag: %s\n", args[i].c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string argv0 = argc > 0 ? argv[0] : "orvane-double";
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  std::string tool = argv0.substr(argv0.rfind('/') + 1);
  if (tool != "ollama" && tool != "nvidia-smi" && !args.empty()) {
    tool = args.front();
    args.erase(args.begin());
  }
  if (tool == "ollama") {
    if (!args.empty() && args.front() == "serve") {
      ServeOptions options;
      if (!readServeFlags(std::vector<std::string>(args.begin() + 1, args.end()), options))
        return 1;
      return orvane::doubles::serveModelServer(options);
    }
    return orvane::doubles::runOllamaCommand(argv0, args);
  }
  if (tool == "nvidia-smi") return orvane::doubles::runNvidiaSmi(argv0, args);
  if (tool == "whisper") {
    ServeOptions options;
    if (!readServeFlags(args, options)) return 1;
    return orvane::doubles::serveSpeechServer(options);
  }
  std::fprintf(
      stderr,
      "usage: orvane-double ollama serve [--listen HOST:PORT] [--scenario FILE]\n"
      "       orvane-double ollama list|ps|pull NAME|rm NAME|--version\n"
      "       orvane-double nvidia-smi --query-gpu=FIELDS --format=csv[,noheader][,nounits]\n"
      "       orvane-double whisper [--listen HOST:PORT] [--scenario FILE]\n"
      "(or through links named ollama and nvidia-smi)\n");
  return 2;
}

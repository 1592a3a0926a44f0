// Runs a fuzz target's entry over the files of its corpus without libFuzzer,
// so that every build replays the seeds and the inputs that once found a
// fault: fuzz_replay TARGET FILE_OR_FOLDER... Each file's name is printed
// before it runs, so a failing one is named; a property that does not hold
// aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "replay_targets.h"

namespace {

int replayFile(orvane::fuzz::Entry entry, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fuzz_replay: cannot read %s\n", file.c_str());
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "fuzz_replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
  entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz_replay TARGET FILE_OR_FOLDER...\n");
    return 2;
  }
  const std::string_view name = argv[1];
  orvane::fuzz::Entry entry = nullptr;
  for (const auto& t : orvane::fuzz::replayTargets()) {
    if (t.name == name) entry = t.entry;
  }
  if (entry == nullptr) {
    std::fprintf(stderr, "fuzz_replay: no target %s\n", argv[1]);
    return 2;
  }
  int failures = 0;
  std::size_t files = 0;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    std::vector<std::filesystem::path> list;
    if (std::filesystem::is_directory(arg)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(arg)) {
        if (e.is_regular_file()) list.push_back(e.path());
      }
      std::sort(list.begin(), list.end());
    } else {
      list.push_back(arg);
    }
    for (const auto& f : list) {
      failures += replayFile(entry, f);
      ++files;
    }
  }
  // An empty corpus replays nothing: that is a fault of the tree, not a pass.
  if (files == 0) {
    std::fprintf(stderr, "fuzz_replay: no input found\n");
    return 1;
  }
  std::fprintf(stderr, "fuzz_replay: %s: %zu inputs\n", argv[1], files);
  return failures == 0 ? 0 : 1;
}

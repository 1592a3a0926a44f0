// Gathers, as plain text, what the assistant is told with each question: the
// state of the containers (kept 30 s) and of the system (kept 300 s), and the
// details of a container the question names. Every piece is a fixed command
// run through the executor, side by side with the others, under a 10 s
// budget; whatever fails is simply left out. A part is kept even when it came
// out empty (an engine that is down stays down for a while), and questions
// that arrive while a part is being gathered share that one gathering.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/shared_cache.h"
#include "manager/executor/executor.h"

namespace orvane::sysinfo {

class Collector {
 public:
  explicit Collector(executor::Executor& exec);

  // The container context, then the system context, each when not empty,
  // joined by a blank line.
  std::string GatherChatContext(const Context& ctx);
  // The first container of the engine's listing whose name occurs in the
  // message (ignoring case), when the message holds one of the keywords.
  std::string DetectContainerName(const Context& ctx, std::string_view message);
  // Inspect, stats and logs of an existing container; empty when it does
  // not exist.
  std::string GatherContainerContext(const Context& ctx, const std::string& name);

  struct Section {
    std::string label;
    std::string command;
  };

 private:
  std::string getDockerContext(const Context& ctx);
  std::string getSystemContext(const Context& ctx);
  std::string fetchDockerContext(const Context& ctx);
  std::string fetchSystemContext(const Context& ctx);
  // Runs each section's command side by side; includes those that succeeded
  // with some output, in the order they finished. header formats one section.
  std::string runParallel(const Context& ctx, const std::vector<Section>& sections,
                          std::string (*header)(const std::string& label, const std::string& name),
                          const std::string& name = {});

  executor::Executor& exec;
  // Each with its own lock, never held while commands run.
  SharedCache<std::string> dockerCache;
  SharedCache<std::string> systemCache;
};

std::unique_ptr<Collector> NewCollector(executor::Executor& exec);

// The sections and keywords, for tests and for the record.
const std::vector<Collector::Section>& dockerSections();
const std::vector<Collector::Section>& systemSections();
const std::vector<std::string_view>& detectionKeywords();

}  // namespace orvane::sysinfo

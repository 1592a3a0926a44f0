#include "manager/sysinfo/collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/fake_tools.h"
#include "tests/support/log_capture.h"

namespace orvane::sysinfo {
namespace {

using testing::FakeTools;
using testing::LogCapture;

// A container engine, free, uptime and df that note every call in "calls".
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools.file("names", "WebApp\ndb\nmongodb\n");
    tools.script("docker", R"(d=$(dirname "$0"); echo "docker $*" >> "$d/calls"
[ -f "$d/engine-down" ] && exit 1
case "$*" in
  "ps -a --format {{.Names}}") cat "$d/names" ;;
  "ps --format table"*) printf 'NAMES\tIMAGE\nWebApp\tnginx\n' ;;
  "volume ls"*) printf 'DRIVER\tVOLUME NAME\n' ;;
  "system df") echo "TYPE TOTAL" ;;
  "system info"*) echo "1/3 conteneurs, 2 images" ;;
  "inspect "*" --format {{.State.Status}}") grep -qx "$2" "$d/names" && echo running || exit 1 ;;
  "inspect "*) echo "[{\"Name\": \"/$2\"}]" ;;
  "stats "*) echo "{\"Name\":\"$2\",\"CPUPerc\":\"0.00%\"}" ;;
  "logs "*) echo "pret" ;;
  *) exit 1 ;;
esac)");
    for (const char* tool : {"free", "uptime", "df"}) {
      tools.script(tool, std::string(R"(echo ")") + tool +
                             R"( $*" >> "$(dirname "$0")/calls"; echo ")" + tool + " ok\"");
    }
    tools.script("nvidia-smi", "exit 9");
    tools.script("curl", "exit 7");
    exec = executor::New(validator, std::chrono::seconds(20), tmp.path() + "/audit.log",
                         {"PATH=" + tools.path() + ":/usr/bin:/bin", "HOME=/", "USER=root",
                          "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=xterm"});
    collector = NewCollector(*exec);
  }
  int calls(const std::string& prefix) {
    std::istringstream in(tools.read("calls"));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line.starts_with(prefix);
    return n;
  }

  LogCapture logs;
  testing::TempDir tmp;
  FakeTools tools;
  security::Validator validator = *security::NewValidator();
  std::unique_ptr<executor::Executor> exec;
  std::unique_ptr<Collector> collector;
};

TEST_F(CollectorTest, ContextSectionsAndCaches) {
  const std::string text = collector->GatherChatContext(Context());
  for (const char* section :
       {"=== Conteneurs actifs ===\nNAMES\tIMAGE\nWebApp\tnginx",
        "=== Volumes Docker ===\nDRIVER\tVOLUME NAME", "=== Ressources Docker ===\nTYPE TOTAL",
        "=== Info Docker ===\n1/3 conteneurs, 2 images", "=== Memoire ===\nfree ok",
        "=== Charge CPU ===\nuptime ok", "=== Stockage ===\ndf ok"}) {
    EXPECT_NE(text.find(section), std::string::npos) << section << "\n" << text;
  }
  // The engine part comes first; sections are separated by one blank line.
  EXPECT_LT(text.find("Info Docker"), text.find("Memoire"));
  EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  EXPECT_EQ(text.find("=== GPU"), std::string::npos);  // the GPU tool failed: no section
  EXPECT_EQ(calls("docker ps --format"), 1);
  EXPECT_EQ(calls("free -h"), 1);
  // A second question soon after runs nothing.
  EXPECT_EQ(collector->GatherChatContext(Context()), text);
  EXPECT_EQ(calls("docker ps --format"), 1);
  EXPECT_EQ(calls("free -h"), 1);
}

// An engine that is down stays down for a while: its empty part is kept for
// its usual time instead of being asked again at every question.
TEST_F(CollectorTest, AnEmptyEngineContextIsKeptLikeAnother) {
  tools.file("engine-down", "");
  const std::string text = collector->GatherChatContext(Context());
  EXPECT_TRUE(text.starts_with("=== ")) << text;
  EXPECT_EQ(text.find("Docker"), std::string::npos);
  EXPECT_EQ(collector->GatherChatContext(Context()), text);
  EXPECT_EQ(calls("docker ps --format"), 1);
  EXPECT_EQ(calls("free -h"), 1);
}

// Questions asked while the context is being gathered wait for that one
// gathering instead of running the commands again.
TEST_F(CollectorTest, QuestionsAskedTogetherShareOneGathering) {
  // uptime answers slowly, so that the questions overlap; one that came
  // after the gathering would find it kept all the same.
  tools.script("uptime",
               R"(echo "uptime $*" >> "$(dirname "$0")/calls"; sleep 1; echo "uptime ok")");
  std::vector<std::string> got(10);
  {
    std::vector<std::jthread> questions;
    for (auto& g : got)
      questions.emplace_back([&] { g = collector->GatherChatContext(Context()); });
  }
  for (const auto& g : got) EXPECT_EQ(g, got.front());
  EXPECT_NE(got.front().find("=== Charge CPU ===\nuptime ok"), std::string::npos) << got.front();
  EXPECT_EQ(calls("docker ps --format"), 1);
  EXPECT_EQ(calls("uptime"), 1);
}

TEST_F(CollectorTest, BlankOutputLeavesItsSectionOut) {
  tools.script("free", R"(printf '  \n\t\n')");
  EXPECT_EQ(collector->GatherChatContext(Context()).find("Memoire"), std::string::npos);
}

TEST_F(CollectorTest, WhatWasGatheredForACancelledRequestIsNotKept) {
  // free hangs until the client goes away; the context then lacks its section.
  tools.script("free", R"(d=$(dirname "$0"); echo "free $*" >> "$d/calls"
[ -f "$d/slow" ] && { touch "$d/free-started"; sleep 30; }
echo "free ok")");
  tools.file("slow", "");
  CancelSource request;
  std::thread client([&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(tools.path() + "/free-started"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    request.cancel();
  });
  const std::string partial = collector->GatherChatContext(request.context());
  client.join();
  EXPECT_EQ(partial.find("Memoire"), std::string::npos) << partial;
  std::filesystem::remove(tools.path() + "/slow");
  // The next question gathers the system part again, whole.
  const std::string whole = collector->GatherChatContext(Context());
  EXPECT_NE(whole.find("=== Memoire ===\nfree ok"), std::string::npos) << whole;
  EXPECT_EQ(calls("free -h"), 2);
}

TEST_F(CollectorTest, NameDetection) {
  struct Case {
    std::string message, want;
  } cases[] = {
      {"bonjour, quel temps fait-il ?", ""},  // no keyword: the engine is not asked
      {"installe mongodb", "db"},  // a short name inside a longer word, first in the listing
      {"Lance WEBAPP et mongodb", "WebApp"},  // any case; returned as listed
      {"how do I run nginx?", ""},            // a keyword, but no container named
      {"configure MongoDB", "db"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(collector->DetectContainerName(Context(), c.message), c.want) << c.message;
  EXPECT_EQ(calls("docker ps -a"), 4);
}

TEST_F(CollectorTest, ContainerDetails) {
  const std::string details = collector->GatherContainerContext(Context(), "db");
  EXPECT_NE(details.find("=== Conteneur db - Inspect ===\n[{\"Name\": \"/db\"}]"),
            std::string::npos)
      << details;
  EXPECT_NE(details.find("=== Conteneur db - Stats ===\n{\"Name\":\"db\",\"CPUPerc\":\"0.00%\"}"),
            std::string::npos);
  EXPECT_NE(details.find("=== Conteneur db - Logs ===\npret"), std::string::npos);
  // A container that went away between the listing and the probe: nothing.
  EXPECT_EQ(collector->GatherContainerContext(Context(), "ghost"), "");
  EXPECT_EQ(calls("docker inspect ghost"), 1);
  // A name reaches the engine as one word, whatever it holds.
  const std::string marker = tmp.path() + "/injected";
  EXPECT_EQ(collector->GatherContainerContext(Context(), "db;touch " + marker + " #"), "");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(calls("docker inspect db;touch " + marker + " # --format"), 1);
}

}  // namespace
}  // namespace orvane::sysinfo

/*
 * Feeds whole answer texts to ExtractCommands and compares the list it returns. The lines of one
 * fenced block become one command joined by " && ", blocks come before CMD: markers wherever they
 * stand in the text, and a repeated command is kept once.
 */
#include "manager/ollama/extract.h"

#include <gtest/gtest.h>

namespace orvane::ollama {
namespace {

using List = std::vector<std::string>;

TEST(ExtractCommands, Cases) {
  struct Case {
    // A prompt is one dollar sign with its space: "$ $ echo a" loses the first pair only, and
    // "$echo b" stays as it is.
    std::string name, answer;
    // Order matters in the comparison. Markers are also found inside blocks, so a block holding
    // only "CMD: ls -l" gives two entries: the block's line as it stands, then "ls -l" from the
    // marker.
    List want;
  } cases[] = {
      {"nothing", "Voici une explication sans commande.", {}},
      {"tagged block joined",
       "Installez :\n```bash\n$ docker pull nginx\ndocker run -d -p 8080:80 nginx\n```\nFin.",
       {"docker pull nginx && docker run -d -p 8080:80 nginx"}},
      {"untagged and tags",
       "```\nls -la\n```\n```sh\nwhoami\n```\n```zsh\nuptime\n```\n```shell\ndf -h\n```",
       {"ls -la", "whoami", "uptime", "df -h"}},
      {"other tag is no block", "```python\nprint(1)\n```", {}},
      {"continuations kept",
       "```bash\ndocker run -d \\\n  --name web \\\n  nginx\n```",
       {"docker run -d \\ && --name web \\ && nginx"}},
      {"comments and blanks",
       "```bash\n#!/bin/bash\n# pull first\n\ndocker pull redis\n  # again\n```",
       {"docker pull redis"}},
      {"comments only", "```bash\n# nothing to do\n\n```", {}},
      {"dollar once and only first",
       "```\n$ $ echo a\necho $HOME\n$echo b\n```",
       {"$ echo a && echo $HOME && $echo b"}},
      {"duplicates",
       "```\nls\n```\nthen\n```\nls\n```\nCMD: ls\nCMD: pwd\nCMD: pwd",
       {"ls", "pwd"}},
      {"cmd inside block twice", "```\nCMD: ls -l\n```", {"CMD: ls -l", "ls -l"}},
      {"inline fence", "run ```ls -la``` now", {}},
      {"windows line ends",
       "```bash\r\ndocker ps\r\ndocker images\r\n```\r\nCMD: uptime\r\n",
       {"docker ps && docker images", "uptime"}},
      {"cmd takes next line", "CMD:\n\n  systemctl status docker  \n", {"systemctl status docker"}},
      {"cmd not at line start", "Tapez CMD: ls", {}},
      {"empty trailing cmd dropped", "CMD: ls\nCMD: ", {"ls"}},
      {"blocks before markers", "CMD: first\n```\nsecond\n```", {"second", "first"}},
      {"lazy body", "```\na\n```\ntext\n```\nb\n```", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractCommands(c.answer), c.want) << c.name;
}

}  // namespace
}  // namespace orvane::ollama

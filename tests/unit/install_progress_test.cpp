// The pieces of streamed installs: the engine's pull messages in both of
// their forms folded into one figure, image references, the create command,
// the entry's data volumes, and the jobs that runs keep their events in.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "manager/apps/catalogue.h"
#include "manager/apps/commands.h"
#include "manager/apps/image_pull.h"
#include "manager/apps/jobs.h"
#include "manager/apps/pull_progress.h"

namespace orvane::apps {
namespace {

// Feeds the lines in order into one PullProgress, skipping those that parsePullLine() cannot read,
// such as blank lines or broken JSON.
PullProgress fold(const std::vector<std::string>& lines) {
  PullProgress p;
  for (const auto& l : lines) {
    if (auto m = parsePullLine(l)) p.add(*m);
  }
  return p;
}

// The engine's API sends JSON, the command line client plain text. A count of -1 means that none
// was given, as with an empty progressDetail. In plain text the part before the colon becomes the
// id only when it looks like a layer's, so "latest: Pulling from" stays whole as the status. An
// error line of the client fills both status and error, while the JSON form fills error alone.
TEST(PullLines, BothFormsOfTheEngine) {
  struct Case {
    std::string line;
    std::string id, status;
    std::int64_t current, total;
    std::string error;
  } cases[] = {
      {R"({"status":"Downloading","progressDetail":{"current":36445,"total":3001124},"progress":"[>  ]","id":"7a7e24561c10"})",
       "7a7e24561c10", "Downloading", 36445, 3001124, ""},
      {R"({"status":"Pull complete","progressDetail":{},"id":"7a7e24561c10"})", "7a7e24561c10",
       "Pull complete", -1, -1, ""},
      {R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})", "", "", -1,
       -1, "manifest unknown"},
      {"7a7e24561c10: Pulling fs layer", "7a7e24561c10", "Pulling fs layer", -1, -1, ""},
      {"latest: Pulling from grafana/grafana-oss", "", "latest: Pulling from grafana/grafana-oss",
       -1, -1, ""},
      {"Status: Image is up to date for grafana/grafana-oss:latest", "",
       "Status: Image is up to date for grafana/grafana-oss:latest", -1, -1, ""},
      {"Error response from daemon: pull access denied", "",
       "Error response from daemon: pull access denied", -1, -1,
       "Error response from daemon: pull access denied"},
  };
  for (const auto& c : cases) {
    auto m = parsePullLine(c.line);
    // Stops the test here, since the checks below read through m.
    ASSERT_TRUE(m) << c.line;
    EXPECT_EQ(m->id, c.id) << c.line;
    EXPECT_EQ(m->status, c.status) << c.line;
    EXPECT_EQ(m->current, c.current) << c.line;
    EXPECT_EQ(m->total, c.total) << c.line;
    EXPECT_EQ(m->error, c.error) << c.line;
  }
  // Blank text and JSON that does not parse give no message at all, rather than one with empty
  // fields.
  EXPECT_FALSE(parsePullLine("  "));
  EXPECT_FALSE(parsePullLine("{not json"));
}

TEST(PullProgress, BytesOnceEveryLayerSizeIsKnown) {
  PullProgress p;
  // Adds one line and returns the figure as it then stands. The result is a copy, so f does not
  // change with later lines. The parse is not checked, so a line passed here must be readable.
  auto add = [&](const std::string& line) {
    p.add(*parsePullLine(line));
    return p.figure();
  };
  // The tag's "Pulling from" is no layer; a layer already here is done.
  add(R"({"status":"Pulling from grafana/grafana-oss","id":"latest"})");
  EXPECT_EQ(p.figure().layersTotal, 0);
  add(R"({"status":"Already exists","progressDetail":{},"id":"aaaaaaaaaaaa"})");
  add(R"({"status":"Pulling fs layer","progressDetail":{},"id":"bbbbbbbbbbbb"})");
  // Three layers are known now and one of them is already here, so the layers alone give 1/3, or
  // 33 percent.
  auto f = add(R"({"status":"Waiting","progressDetail":{},"id":"cccccccccccc"})");
  EXPECT_EQ(f.layersDone, 1);
  EXPECT_EQ(f.layersTotal, 3);
  EXPECT_EQ(f.bytesTotal, -1);
  EXPECT_EQ(f.percent, 33);  // by layers while a size is missing
  EXPECT_TRUE(p.listing());  // not shown yet: the first layer alone read 100
  // One size is known and the other is not, so the percentage still goes by layers, with this one
  // counting for a quarter. The 41.67 is cut down, not rounded.
  f = add(
      R"({"status":"Downloading","progressDetail":{"current":100,"total":400},"id":"bbbbbbbbbbbb"})");
  EXPECT_EQ(f.bytesDone, 100);
  EXPECT_EQ(f.bytesTotal, 400);
  EXPECT_EQ(f.percent, 41);  // (1 + 0.25 + 0) / 3
  EXPECT_FALSE(p.listing());
  // Both layers still to be fetched now have a size, so bytes take over: 100 + 300 of 400 + 600.
  // The layer that was already here has no size and is left out of the sum.
  f = add(
      R"({"status":"Downloading","progressDetail":{"current":300,"total":600},"id":"cccccccccccc"})");
  EXPECT_EQ(f.bytesTotal, 1000);
  EXPECT_EQ(f.percent, 41);  // bytes say 40: the figure never goes back
  // A finished download counts as its full size even though the last report said 100: 400 + 300 of
  // 1000 gives 70.
  f = add(R"({"status":"Download complete","progressDetail":{},"id":"bbbbbbbbbbbb"})");
  EXPECT_EQ(f.bytesDone, 700);
  EXPECT_EQ(f.percent, 70);
  // Extraction does not count as download.
  f = add(
      R"({"status":"Extracting","progressDetail":{"current":1,"total":9999},"id":"bbbbbbbbbbbb"})");
  EXPECT_EQ(f.bytesTotal, 1000);
  // The last report for this layer was 300 of 600; its completion fills in the rest. The layer
  // being extracted still counts as done, which makes three.
  f = add(R"({"status":"Pull complete","progressDetail":{},"id":"cccccccccccc"})");
  EXPECT_EQ(f.layersDone, 3);
  EXPECT_EQ(f.bytesDone, 1000);
  EXPECT_EQ(f.percent, 100);
  add(R"({"status":"Status: Downloaded newer image for grafana/grafana-oss:latest"})");
  EXPECT_TRUE(p.downloadedNewer());
  EXPECT_EQ(p.error(), "");
}

// The client's lines carry no byte counts, so the total stays at -1 and the percentage is one
// layer of two. The Digest and Status lines are not layers. "Image is up to date" means that
// nothing newer came down.
TEST(PullProgress, ClientLinesCountLayersAndKeepTheFirstError) {
  auto p = fold({"latest: Pulling from library/nginx", "aaaaaaaaaaaa: Pulling fs layer",
                 "bbbbbbbbbbbb: Pulling fs layer", "aaaaaaaaaaaa: Pull complete",
                 "Digest: sha256:0123", "Status: Image is up to date for nginx:latest"});
  EXPECT_EQ(p.figure().layersDone, 1);
  EXPECT_EQ(p.figure().layersTotal, 2);
  EXPECT_EQ(p.figure().bytesTotal, -1);
  EXPECT_EQ(p.figure().percent, 50);
  EXPECT_FALSE(p.downloadedNewer());
  // The first error is kept because a later one must not hide it.
  auto failed = fold({R"({"error":"first"})", R"({"error":"second"})"});
  EXPECT_EQ(failed.error(), "first");
}

// A colon starts a tag only after the last slash, so the port in "registry:5000/team/tool" is not
// taken for one. Without a tag the answer is "latest", and after an @ the digest takes the tag's
// place.
TEST(ImageReferences, RepositoryAndTag) {
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"grafana/grafana-oss:latest", {"grafana/grafana-oss", "latest"}},
      {"quillon-ai", {"quillon-ai", "latest"}},
      {"ghcr.io/open-webui/open-webui:main", {"ghcr.io/open-webui/open-webui", "main"}},
      {"registry:5000/team/tool", {"registry:5000/team/tool", "latest"}},
      {"alpine@sha256:abc", {"alpine", "sha256:abc"}},
  };
  for (const auto& [image, expected] : cases) EXPECT_EQ(splitReference(image), expected) << image;
}

TEST(CatalogueCommands, CreateHasTheRunWordsAndNamedVolumesAreTheData) {
  const PersistentService* drawio = GetPersistentService("drawio");
  ASSERT_NE(drawio, nullptr);
  EXPECT_EQ(buildPersistentDockerCreateCmd(*drawio),
            "docker create --name drawio -p 8201:8080 --restart unless-stopped "
            "jgraph/drawio:latest");
  const PersistentService* netdata = GetPersistentService("netdata");
  ASSERT_NE(netdata, nullptr);
  // "docker create" is 13 characters long, as is "docker run -d". From there on the two commands
  // must be identical, so that a container created first and started later has the same ports,
  // mounts and options.
  EXPECT_EQ(buildPersistentDockerCreateCmd(*netdata).substr(13),
            buildPersistentDockerRunCmd(*netdata).substr(13));
  // Host folders mounted into the container are never the service's data.
  EXPECT_EQ(namedVolumes(*netdata),
            (std::vector<std::string>{"netdata-config", "netdata-lib", "netdata-cache"}));
  EXPECT_TRUE(namedVolumes(*drawio).empty());
}

TEST(Jobs, EventsStateAndOneJobPerName) {
  // At most two jobs may run at once. The test needs that limit to be small enough to reach.
  Jobs jobs(2);
  EXPECT_EQ(jobs.state("grafana").state, "none");
  std::promise<void> release;
  std::promise<void> reported;
  // A shared future can be copied into several jobs, so one release lets them all go on.
  auto gate = release.get_future().share();
  auto job = jobs.start("grafana", "install", [gate, &reported](Job& j) {
    // Three reports are made but two events remain, because a new progress figure for the same
    // step replaces the one before.
    j.step("pull", kStepRunning, "Telechargement");
    j.progress("pull", {.layersDone = 0, .layersTotal = 2, .percent = 10});
    j.progress("pull", {.layersDone = 1, .layersTotal = 2, .percent = 60});
    // Signalled after the last report, so the reader below cannot look too early. The wait that
    // follows then keeps the job running while the refusals are tested.
    reported.set_value();
    gate.wait();
    return ActionResult{.App = "grafana", .Action = "install", .Success = true};
  });
  ASSERT_TRUE(job);

  // Only the latest figure of the download is kept.
  reported.get_future().wait();
  // Reads from the first event without waiting. The batch's last field is the position from which
  // the next read goes on.
  const Job::Batch b = (*job)->next(0, std::chrono::milliseconds(0));
  ASSERT_EQ(b.events.size(), 2u);
  EXPECT_NE(b.events[1].find("\"percent\":60"), std::string::npos) << b.events[1];
  EXPECT_FALSE(b.done);
  EXPECT_EQ(jobs.state("grafana").state, "running");

  // Refused because of the name, even though the action differs. Just one job is running, so the
  // limit plays no part yet.
  auto second = jobs.start("grafana", "update", [](Job&) { return ActionResult{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Une installation de grafana est deja en cours");
  // Takes the second and last place, and holds it by waiting on the same gate.
  auto other = jobs.start("drawio", "install", [gate](Job&) {
    gate.wait();
    return ActionResult{};
  });
  ASSERT_TRUE(other);
  // The name is free here, so this refusal comes from the limit. It shows that runHere() is bound
  // by it just as start() is.
  auto third = jobs.runHere("etherpad", "install", [](Job&) { return ActionResult{}; });
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "Trop d'installations en cours (2 au plus)");

  release.set_value();
  // The loop reads from b.last each time, not from where the previous read ended, so the final
  // batch holds whatever came after the first read, however many waits it took.
  Job::Batch rest;
  while (!rest.done) rest = (*job)->next(b.last, std::chrono::seconds(5));
  ASSERT_EQ(rest.events.size(), 1u);
  EXPECT_EQ(rest.events[0],
            R"({"type":"result","result":{"app":"grafana","action":"install","success":true,)"
            R"("output":""}})");
  const JobState s = jobs.state("grafana");
  EXPECT_EQ(s.state, "done");
  // The events outlive the job: the step, the merged progress and the result can still be read
  // once it is done.
  EXPECT_EQ(s.events.size(), 3u);
  ASSERT_TRUE(s.result);
  EXPECT_TRUE(s.result->Success);
  while (!(*other)->done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // A finished job makes room for the next of its name.
  EXPECT_TRUE(jobs.runHere("grafana", "update", [](Job&) { return ActionResult{}; }));
}

}  // namespace
}  // namespace orvane::apps

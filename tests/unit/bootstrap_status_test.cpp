// The bootstrap's status record and the installation settings it reads.
#include <gtest/gtest.h>

#include <fstream>

#include "manager/bootstrap/status.h"
#include "manager/settings/installation.h"
#include "tests/support/log_capture.h"

namespace orvane {
namespace {

using testing::LogCapture;
using testing::TempDir;

// The encoded text is compared whole, so key order matters, and "error" appears only once one has
// been set.
TEST(BootstrapStatus, RecordLogAndEnd) {
  LogCapture logs;
  bootstrap::Manager m;
  EXPECT_EQ(json::encode(m.GetStatus()).value(),
            R"({"running":false,"step":"","detail":"","progress":0})");
  m.setRunning(true);
  m.setStatus("Installation", "Paquets: inxi, lshw", 5);
  EXPECT_NE(logs.text().find("[Bootstrap] [5%] Installation - Paquets: inxi, lshw\n"),
            std::string::npos)
      << logs.text();
  m.setError("Erreur d'installation: exit status 100");
  m.setStatus("Ollama", "Detection d'Ollama...", 45);  // an error is never cleared
  EXPECT_EQ(json::encode(m.GetStatus()).value(),
            R"({"running":true,"step":"Ollama","detail":"Detection d'Ollama...","progress":45,)"
            R"("error":"Erreur d'installation: exit status 100"})");
  // Finishing sets progress to 100 and the closing step even after an error, which stays in the
  // record. A reader must look at "error", not at progress, to tell whether the installation went
  // well.
  m.finish();
  EXPECT_EQ(json::encode(m.GetStatus()).value(),
            R"({"running":false,"step":"Termine","detail":"Configuration terminee","progress":100,)"
            R"("error":"Erreur d'installation: exit status 100"})");
  EXPECT_NE(logs.text().find("[Bootstrap] Configuration terminee\n"), std::string::npos);
}

TEST(InstallationSettings, StoredAccountOrRoot) {
  TempDir dir;
  // The test does not create this subdirectory: loading must cope with nothing there, and saving
  // must work all the same.
  const state::Store store(dir.path() + "/state");
  EXPECT_EQ(settings::LoadInstallation(store)->fallbackUser, "root");  // nothing stored yet

  ASSERT_TRUE(settings::SaveInstallation(store, {"admin"}).ok());
  EXPECT_EQ(settings::LoadInstallation(store)->fallbackUser, "admin");

  const std::string file = store.path(settings::kInstallationFile);
  // An empty name counts as not stored, so root is used.
  std::ofstream(file) << R"({"fallbackUser":""})";
  EXPECT_EQ(settings::LoadInstallation(store)->fallbackUser, "root");
  // Damaged content is an error and does not fall back to root: broken JSON, a number where text
  // belongs, and an array instead of an object.
  for (const char* bad : {"{broken", R"({"fallbackUser":3})", "[]"}) {
    std::ofstream(file) << bad;
    EXPECT_FALSE(settings::LoadInstallation(store).ok()) << bad;
  }
}

}  // namespace
}  // namespace orvane

// install-addon and remove-addon ended at every crash point they pass (each
// step of writing a backup, publish.xml and authaddin.json): every office
// file then holds exactly its old or its new bytes, a backup with the old
// bytes exists wherever a file was changed that gets one, and running the
// command again finishes the job.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/crash_run.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

using test::CrashTarget;

const std::string kPublishOld =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<jsplugins>\n"
    "    <jspluginonline name=\"kavinor\" type=\"et\" enable=\"true\" url=\"http://old/\" version=\"1\"/>\n"
    "    <jspluginonline name=\"other\" type=\"et\" enable=\"true\" url=\"http://other/\" version=\"2\"/>\n"
    "</jsplugins>\n";
const std::string kPublishBroken = "<jsplugins><jspluginonline name=\"kavinor\"";
const std::string kAuthOld =
    R"({"et":{"a":{"name":"kavinor","x":1},"b":{"name":"keep"},"namelist":"a;b"},"wps":{}})";

struct Scenario {
  const char* label;
  std::string command;
  std::string publish;  // the file before the command ("" : none)
  bool publishBacked;   // whether replacing it writes a backup
  std::string auth;     // authaddin.json before ("" : no -authaddin)
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

// The office folder of one run: the two files, and what else lies there.
struct Office {
  test::TempDir dir;
  std::string publish = dir.sub("jsaddons/publish.xml");
  std::string auth = dir.sub("jsaddons/authaddin.json");

  explicit Office(const Scenario& s) {
    if (!s.publish.empty()) test::writeAll(publish, s.publish);
    if (!s.auth.empty()) test::writeAll(auth, s.auth);
  }
  std::vector<std::string> args(const Scenario& s) const {
    std::vector<std::string> a = {s.command, "-publish", publish};
    if (!s.auth.empty()) a.insert(a.end(), {"-authaddin", auth});
    return a;
  }
  // The backups of `file` in the folder, by content.
  std::vector<std::string> backupsOf(const std::string& name) const {
    std::vector<std::string> out;
    for (const std::string& entry : test::listDir(dir.sub("jsaddons"))) {
      if (entry.starts_with(name + ".bak-")) out.push_back(test::readAll(dir.sub("jsaddons/" + entry)));
    }
    return out;
  }
};

class OfficeCrashTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(OfficeCrashTest, EveryFileOldOrNewAndBackedUpAtEveryCrashPoint) {
  const Scenario& s = GetParam();

  // The bytes a whole run leaves, and the crash points it passes.
  Office reference(s);
  test::TempDir traceDir;
  const std::string trace = traceDir.sub("trace.txt");
  test::ProcessResult whole = test::runProgram(reference.args(s), test::traced(trace));
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  const std::string publishNew = test::readAll(reference.publish);
  const std::string authNew = test::readAll(reference.auth);
  ASSERT_NE(publishNew, s.publish);
  if (!s.auth.empty()) {
    ASSERT_NE(authNew, s.auth);
  }
  std::vector<CrashTarget> targets = test::crashTargets(test::readTrace(trace));
  ASSERT_GE(targets.size(), s.auth.empty() ? 3u : 9u) << "the writes pass no crash points";

  for (const CrashTarget& t : targets) {
    SCOPED_TRACE(t.name + " #" + std::to_string(t.passes) + " " + t.detail);
    Office office(s);
    test::ProcessResult crashed = test::runProgram(office.args(s), test::armedAt(t));
    ASSERT_EQ(crashed.exitCode, test::kCrashExitCode) << crashed.err;

    const std::string publish = test::readAll(office.publish);
    EXPECT_TRUE(publish == s.publish || publish == publishNew) << publish;
    if (publish == publishNew && s.publishBacked) {
      EXPECT_EQ(office.backupsOf("publish.xml"), std::vector<std::string>{s.publish});
    }
    if (!s.auth.empty()) {
      const std::string auth = test::readAll(office.auth);
      EXPECT_TRUE(auth == s.auth || auth == authNew) << auth;
      // authaddin.json is cleaned after publish.xml is written.
      if (auth == authNew) {
        EXPECT_EQ(publish, publishNew);
        EXPECT_EQ(office.backupsOf("authaddin.json"), std::vector<std::string>{s.auth});
      }
    }

    test::ProcessResult again = test::runProgram(office.args(s));
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(test::readAll(office.publish), publishNew);
    if (!s.auth.empty()) {
      EXPECT_EQ(test::readAll(office.auth), authNew);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, OfficeCrashTest,
    ::testing::Values(Scenario{"InstallOverList", "install-addon", kPublishOld, false, kAuthOld},
                      Scenario{"InstallOverUnreadableList", "install-addon", kPublishBroken, true, ""},
                      Scenario{"RemoveFromList", "remove-addon", kPublishOld, false, kAuthOld}),
    [](const ::testing::TestParamInfo<Scenario>& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace pw

// The built program's command dispatch, flag errors and usage, seen from
// outside: arguments in, exit status and standard streams out.
#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pw {
namespace {

const std::string kVersionLine = std::string("quillfen-pagewick ") + PW_TEST_BUILD_VERSION + "\n";

// The usage listing for a base folder; the default paths are joined by the
// platform's rules and shown quoted, so Windows backslashes come doubled.
std::string usage(const std::string& base) {
  return format(
      "Usage of serve:\n"
      "  -app string\n"
      "    \t只接受这个加载项名的发布（与 -trust 同用） (default \"kavinorwps\")\n"
      "  -cache string\n"
      "    \t缓存目录 (default %q)\n"
      "  -channel string\n"
      "    \t只接受这个渠道的发布（与 -trust 同用） (default \"stable\")\n"
      "  -check-every duration\n"
      "    \t定期版本校验的间隔（如 4h、30m；0 = 只在启动时校验） (default 4h)\n"
      "  -early\n"
      "    \t分批发布时不等轮到本机，立即接受新版本（试点机）\n"
      "  -log string\n"
      "    \t日志路径（空 = 只输出 stderr） (default %q)\n"
      "  -port int\n"
      "    \t环回监听端口 (default 58770)\n"
      "  -proxy string\n"
      "    \t上游代理：auto、direct 或 http://主机:端口 (default \"auto\")\n"
      "  -trust string\n"
      "    \t受信任的发布者公钥文件（逗号分隔；给出后只接受其签名的发布）\n"
      "  -upstream string\n"
      "    \t上游地址（只读 GET） (default \"%s\")\n",
      fs::join({base, "KaViNorWPS", "cache"}), fs::join({base, "KaViNorWPS", "shim.log"}), PW_TEST_DEFAULT_UPSTREAM);
}

class DispatchTest : public ::testing::Test {
 protected:
  // LOCALAPPDATA points into the test's folder, so that default paths are
  // known and nothing outside it is touched.
  test::ProcessResult run(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.set = {{"LOCALAPPDATA", dir_.path()}};
    options.workDir = dir_.path();
    return test::runProgram(args, options);
  }

  test::TempDir dir_;
};

TEST_F(DispatchTest, VersionWordsPrintTheVersionLine) {
  const std::vector<std::string> cases[] = {
      {"version"}, {"-version"}, {"--version"}, {"version", "extra", "-port", "0"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " +" + std::to_string(args.size() - 1));
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kVersionLine);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DispatchTest, OtherWordsRunServeWithDefaults) {
  // With a plain file where the default log directory belongs, the sink
  // cannot open: serve fails at its first step after the port test, which
  // shows that it ran, with the default log path and no flag taken from
  // after the word.
  test::writeAll(dir_.sub("base/KaViNorWPS"), "x");
  const std::vector<std::string> cases[] = {
      {"serve", "version"}, {"Version"}, {"SERVE"}, {"Install-Addon"}, {"Start"}, {"STOP"}, {"whatever", "-port", "0"}, {},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    test::ProcessOptions options;
    options.set = {{"LOCALAPPDATA", dir_.sub("base")}};
    auto r = test::runProgram(args, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("错误: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(dir_.sub("base/KaViNorWPS")), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Usage"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("无效端口"), std::string::npos) << r.err;
  }
}

TEST_F(DispatchTest, FlagErrorsPrintMessageUsageAndError) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"serve", "--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message + "\n" + usage(dir_.path()) + "错误: " + message + "\n");
  }
}

TEST_F(DispatchTest, HelpPrintsUsageThenTheHelpError) {
  for (std::string word : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(word);
    auto r = run({"serve", word});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, usage(dir_.path()) + "错误: flag: help requested\n");
  }
}

TEST_F(DispatchTest, DefaultLocationsFollowTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> set;
    std::string base;
  };
#ifdef _WIN32
  // Without LOCALAPPDATA the base is the local application-data folder,
  // which Windows always knows.
  const std::string known = sys::userCacheDir().first;
  ASSERT_FALSE(known.empty());
  const Case cases[] = {
      {"LOCALAPPDATA", {{"LOCALAPPDATA", "C:/l/app"}}, "C:\\l\\app"},
      {"empty LOCALAPPDATA", {{"LOCALAPPDATA", ""}, {"XDG_CACHE_HOME", "C:\\x"}}, known},
      {"no LOCALAPPDATA", {{"HOME", "C:\\h"}}, known},
  };
#else
  const Case cases[] = {
      {"LOCALAPPDATA", {{"LOCALAPPDATA", "/l/app"}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}}, "/l/app"},
      {"empty LOCALAPPDATA", {{"LOCALAPPDATA", ""}, {"XDG_CACHE_HOME", "/x/c"}, {"HOME", "/h"}}, "/x/c"},
      {"HOME only", {{"HOME", "/home/u"}}, "/home/u/.cache"},
      {"nothing: relative", {}, ""},
  };
#endif
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::ProcessOptions options;
    options.unset = {"LOCALAPPDATA", "XDG_CACHE_HOME", "HOME"};
    options.set = tc.set;
    auto r = test::runProgram({"-h"}, options);
    // An empty base gives paths relative to the working directory.
    EXPECT_EQ(r.err, usage(tc.base) + "错误: flag: help requested\n");
  }
}

TEST_F(DispatchTest, InvalidPortsFailBeforeTheLogIsTouched) {
  // An oversized log would be rotated, and a missing directory made, if the
  // sink were opened.
  std::string oversized = dir_.sub("old/shim.log");
  test::writeAll(oversized, std::string(5242881, 'o'));
  for (std::string port : {"0", "65536", "-1", "-99999"}) {
    SCOPED_TRACE(port);
    for (const std::string& log : {oversized, dir_.sub("new/dir/shim.log")}) {
      auto r = run({"-port", port, "-log", log});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "错误: 无效端口 " + port + "\n");
    }
    for (const char* command : {"serve", "start"}) {
      auto r = run({command, "-port=" + port});
      EXPECT_EQ(r.err, "错误: 无效端口 " + port + "\n") << command;
    }
  }
  EXPECT_EQ(test::readAll(oversized).size(), 5242881u);
  EXPECT_FALSE(test::exists(oversized + ".1"));
  EXPECT_FALSE(test::exists(dir_.sub("new")));
  EXPECT_FALSE(test::exists(dir_.sub("KaViNorWPS")));
}

TEST_F(DispatchTest, RegistrationWordsReachTheirCommands) {
  for (std::string word : {"install-addon", "remove-addon"}) {
    SCOPED_TRACE(word);
    auto r = run({word, "-no-such-flag"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.find("Usage of serve"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("错误: flag provided but not defined: -no-such-flag\n"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace pw

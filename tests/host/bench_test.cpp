// fixhost bench as a user runs it on a small file: the lane it names, the figures of
// --format json, and the chart bench/chart.py draws from them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/files.h"
#include "tests/support/fix_messages.h"
#include "tests/support/temp_dir.h"

namespace {

using corvale_test::soh;

// Exit code of the shell, or -1 when it did not exit normally (for example when a signal ended
// it), with everything it wrote to standard output.
struct Outcome {
  int code = -1;
  std::string out;
};

// Each test gets a fresh scratch folder holding two FIX.4.4 messages, one per line, which every
// bench run measures.
class BenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string messages =
        soh("8=FIX.4.4|9=63|35=A|34=1|49=TW44|52=20261211-10:00:00.000|56=ISLD|98=0|108=30|"
            "10=030|\n8=FIX.4.4|9=51|35=5|34=3|49=TW44|52=20261211-10:00:00.000|56=ISLD|"
            "10=248|\n");
    ASSERT_TRUE(corvale_test::writeFile(input_, messages));
  }

  // Runs a command line in a shell; keeps its standard output (standard error is dropped).
  Outcome run(const std::string& command) const {
    const std::string out = dir_.file("out");
    // std::system returns a wait status, not the exit code, so WIFEXITED and WEXITSTATUS decode
    // it; the output goes through a file in the scratch folder.
    const int status = std::system((command + " >'" + out + "' 2>/dev/null").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, corvale_test::readFile(out)};
  }
  Outcome bench(const std::string& env, const std::string& args) const {
    return run("env -u FIXMETADIR " + env + " '" FIXHOST_PATH "' bench --repeat 1 " + args + " '" +
               input_ + "'");
  }

  corvale_test::TempDir dir_;
  // Declared after dir_ on purpose: members are initialised in declaration order, so dir_ must
  // exist before its file name is taken.
  const std::string input_ = dir_.file("two.fix");
};

TEST_F(BenchTest, JsonGivesEveryModeItsFiguresAndTheLane) {
  // Once with the fast lane forced off, once with the default, where either lane may be taken.
  for (const char* env : {"CORVALE_FAST_LANE=off", ""}) {
    SCOPED_TRACE(env);
    const Outcome result = bench(env, "--format json");
    ASSERT_EQ(result.code, 0);
    const nlohmann::json document = nlohmann::json::parse(result.out);
    const std::string lane = document.at("lane");
    // Only a forced-off run pins the lane; the default run accepts either name.
    if (*env) {
      EXPECT_EQ(lane, "standard");
    }
    EXPECT_TRUE(lane == "standard" || lane == "fast");
    ASSERT_EQ(document.at("files").size(), 1u);
    const nlohmann::json& file = document["files"][0];
    EXPECT_EQ(file.at("file"), input_);
    EXPECT_EQ(file.at("messages"), 2);
    EXPECT_EQ(file.at("lane"), lane);
    std::map<std::string, double> nanoseconds;
    for (const nlohmann::json& row : file.at("modes"))
      nanoseconds[row.at("mode")] = row.at("nsPerMessage");
    for (const char* mode : {"parse+walk", "write", "parse+header", "parse-only", "broker floor"})
      EXPECT_EQ(nanoseconds.count(mode), 1u) << mode;
    for (const nlohmann::json& row : file.at("modes")) {
      const std::string mode = row.at("mode");
      SCOPED_TRACE(mode);
      const double ns = row.at("nsPerMessage");
      EXPECT_GT(ns, 0);
      // The two figures must agree: 500 ns per message gives 2,000,000 messages per second, and
      // 2e6 * 500 / 1e9 = 1.
      EXPECT_NEAR(double(row.at("messagesPerSecond")) * ns / 1e9, 1.0, 1e-6);
      // Only QuickFIX modes have no lane of their own.
      const bool quickfix = mode.rfind("quickfix", 0) == 0;
      EXPECT_EQ(row.at("lane").is_null(), quickfix);
      if (!quickfix) {
        EXPECT_EQ(row.at("lane"), lane);
      }
      // The ratio is the counterpart's time over ours, when the counterpart was timed.
      if (row.at("counterpart").is_null()) {
        EXPECT_TRUE(row.at("ratio").is_null());
      } else {
        const double theirs = nanoseconds.at(row.at("counterpart"));
        // The tolerance is relative to the expected ratio: theirs 1000 ns over ours 500 ns gives
        // 2, give or take 2e-9.
        EXPECT_NEAR(double(row.at("ratio")), theirs / ns, 1e-9 * theirs / ns);
      }
    }
    EXPECT_GE(file.at("threads").at("threads"), 2);
    EXPECT_GT(file.at("threads").at("messagesPerSecond1"), 0);
  }
}

TEST_F(BenchTest, TextNamesTheLaneAndXmlIsRefused) {
  const Outcome text = bench("CORVALE_FAST_LANE=off", "");
  EXPECT_EQ(text.code, 0);
  EXPECT_NE(text.out.find("\n  lane: standard\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  parse+walk "), std::string::npos);
  // An unknown format is a usage error, exit code 2.
  EXPECT_EQ(bench("", "--format xml").code, 2);
}

TEST_F(BenchTest, ChartDrawsOneBarPerRatio) {
  const Outcome json = bench("", "--format json");
  ASSERT_EQ(json.code, 0);
  ASSERT_TRUE(corvale_test::writeFile(dir_.file("bench.json"), json.out));
  const nlohmann::json document = nlohmann::json::parse(json.out);
  size_t ratios = 0;
  // Each non-null ratio adds 1 (a bool converted to size_t).
  for (const nlohmann::json& row : document["files"][0]["modes"]) ratios += !row["ratio"].is_null();
  const Outcome chart =
      run("python3 '" CORVALE_SOURCE_DIR "/bench/chart.py' '" + dir_.file("bench.json") + "'");
  if (ratios == 0) {  // built without QuickFIX: nothing to draw, and it says so
    EXPECT_NE(chart.code, 0);
    return;
  }
  ASSERT_EQ(chart.code, 0);
  EXPECT_EQ(chart.out.rfind("<svg ", 0), 0u);
  size_t bars = 0;
  // Each bar carries one <title>; searching again from at + 1 counts every occurrence once.
  for (size_t at = chart.out.find("<title>"); at != std::string::npos;
       at = chart.out.find("<title>", at + 1))
    ++bars;
  EXPECT_EQ(bars, ratios);
}

}  // namespace

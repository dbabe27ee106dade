// The cache's trace lines in the diagnostic build, for a level that has no metadata: while
// tracing, every parse step looks the level up and writes the lines of a failed lookup; the
// broker's log hears of the miss once per message, traced or not.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "corvale.h"
#include "tests/support/fix_messages.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_file.h"
#include "trace.h"

namespace {

using corvale_test::soh;
using corvale_test::withCheckSum;

struct MissCase {
  const char* name;
  std::string beginString;
  // The lines each step writes, in order, with "{dir}" for the metadata folder.
  std::vector<std::string> lines;
};

void PrintTo(const MissCase& c, std::ostream* os) {
  *os << c.name;
}

const MissCase kMisses[] = {
    {"MissingFile",
     "FIX.3.9",
     {"Getting meta data for message type FIX39", "Opening meta data file - {dir}/FIX39.mtx",
      "Unable to open meta data file - {dir}/FIX39.mtx", "Could not find metadata for FIX39"}},
    {"RefusedLevel",
     "a/b",
     {"Getting meta data for message type a/b",
      "FIX level - a/b - is not a metadata file name (a path separator): no metadata file is "
      "opened",
      "Could not find metadata for a/b"}},
};

// Four items, so four parse steps: BeginString, MsgType and two Text items.
constexpr int kSteps = 4;
constexpr int kMessages = 2;

class CacheTraceTest : public testing::TestWithParam<MissCase> {
 protected:
  void SetUp() override {
    corvale_test::clearTraceSwitchVariables();
    setenv("FIXMETADIR", dir_.path().c_str(), 1);
    broker::setLogToStderr(false);
    plugin_ = std::make_unique<broker::Plugin>(&bipGetParserFactory);
    broker::clearLog();
  }

  // Parses the case's message kMessages times, each walked to its end.
  void parseMessages() {
    broker::Parser parser(*plugin_, "FIX");
    const std::string message =
        withCheckSum(soh("8=" + GetParam().beginString + "|35=0|58=a|58=b|"));
    for (int i = 0; i < kMessages; ++i) parser.parse(message).complete();
  }

  // How many times the trace file holds the line, {dir} replaced.
  int traced(std::string line) const {
    const size_t at = line.find("{dir}");
    if (at != std::string::npos) line.replace(at, 5, dir_.path());
    const std::vector<std::string> lines = trace_.lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }

  static int missesLogged() {
    const std::vector<broker::LogEvent> events = broker::logEvents();
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [](const auto& e) { return e.number == 0x8FFF0001; }));
  }

  corvale_test::TraceFile trace_;
  corvale_test::TempDir dir_;
  std::unique_ptr<broker::Plugin> plugin_;
};

TEST_P(CacheTraceTest, TracedStepsEachLookTheLevelUpAndTheLogHearsOncePerMessage) {
  parseMessages();
  for (const std::string& line : GetParam().lines)
    EXPECT_EQ(traced(line), kSteps * kMessages) << line;
  EXPECT_EQ(missesLogged(), kMessages);
}

TEST_P(CacheTraceTest, UntracedMessagesLookTheLevelUpOnceAndLogOnce) {
  traceModule.store(0);
  traceParser.store(0);
  parseMessages();
  for (const std::string& line : GetParam().lines) EXPECT_EQ(traced(line), 0) << line;
  EXPECT_EQ(missesLogged(), kMessages);
}

INSTANTIATE_TEST_SUITE_P(Levels, CacheTraceTest, testing::ValuesIn(kMisses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Trace control through TRACEON and TRACEOFF management messages, checked on the lines of the
// trace file; and tracing threads while another thread switches tracing off and on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mgmt_support.h"

namespace {

using mgmt_test::fixMessage;
using mgmt_test::readLines;
using mgmt_test::reply;

// The eight leading zeros show up in the trace as version(0000) and modification level(0000), so a
// bare TRACEOFF is 16 characters long, the "length 16" in kOffLines.
constexpr char kOff[] = "00000000TRACEOFF";
// The type word is padded to eight characters, so an eight-character word appended after it makes
// a 24-character message, the "length 24" that TraceallWhileOpenWritesNoStartLine expects.
constexpr char kOn[] = "00000000TRACEON ";

// An expected line; one ending in "..." matches any line that begins with the text before it.
bool lineMatches(const std::string& expected, const std::string& actual) {
  // For example, "debugfile=..." matches a settings line whatever trace file path follows the
  // equals sign.
  const std::string dots = "...";
  if (expected.size() >= dots.size() &&
      expected.compare(expected.size() - dots.size(), dots.size(), dots) == 0) {
    // rfind with position 0 can only find the text at the start, so this is a prefix test.
    return actual.rfind(expected.substr(0, expected.size() - dots.size()), 0) == 0;
  }
  return expected == actual;
}

// What one management message adds to the trace file.
struct Step {
  // The whole management message passed to reply().
  std::string text;
  // Where the expected lines start among the added ones: at the first added line, or at the
  // first added line that matches the first expected line.
  bool fromFirstLine;
  // Whether the expected lines are the last ones added.
  bool toLastLine;
  // An empty list with toLastLine set means the message must add no lines at all.
  std::vector<std::string> lines;
};

struct TraceCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<Step> steps;
};

// The trailing "..." lets the timestamp vary; the test body checks its format separately with a
// regex.
const std::string kStartLine = "Starting trace!!! - Corvale level 1.00 ...";

const std::vector<std::string> kOffLines = {
    "PLUGIN: -> parseMgmtMsg() length 16",
    "parsing management message type(TRACEOFF) version(0000) modification level(0000)",
    "PLUGIN: -> processTraceOffMsg()",
    "Closing trace file",
    "PLUGIN: -> processTraceMessage(): count=1, setting=0",
    "Trace off request processed!!!",
    "Tracing stopped!!!",
};
// Search for the parseMgmtMsg line instead of taking the first added line, then require these
// seven lines to be the last ones added.
const Step kOffStep = {kOff, false, true, kOffLines};

const TraceCase kTraceCases[] = {
    {"TraceoffWithStartValues", {}, {kOffStep}},
    {"TraceonParserAfterTraceoff",
     {},
     {kOffStep,
      {std::string(kOn) + "TRPARSE ",
       true,
       true,
       {kStartLine,
        "Trace settings are debug=1, Parser=1, Writes=0, Modules=0, Mgmt=0 debugfile=...",
        "Trace on request processed!!!"}}}},
    {"TraceonIgnoresCharactersLeftOver",
     {},
     {kOffStep,
      {std::string(kOn) + "TRWRITE TRPA",
       true,
       true,
       {kStartLine,
        "Trace settings are debug=1, Parser=0, Writes=1, Modules=0, Mgmt=0 debugfile=...",
        "Trace on request processed!!!"}}}},
    {"TraceonWordTraceoffTurnsAllOn",
     {},
     {kOffStep,
      {std::string(kOn) + "TRACEOFF",
       true,
       false,
       {kStartLine,
        "Trace settings are debug=1, Parser=1, Writes=1, Modules=1, Mgmt=1 debugfile=...",
        "Trace on request processed!!!",
        "PLUGIN: <- processTraceMessage(): debug=1, traceModule=1 traceParser=1 traceWrite=1 "
        "traceMgmt=1",
        "PLUGIN: <- processTraceOnMsg()", "PLUGIN: <- parseMgmtMsg()"}}}},
    {"TraceonWithoutWordsLeavesTracingOff",
     {},
     {kOffStep, {kOn, true, true, {}}, {"00000000FLUSHALL", true, true, {}}}},
    {"TraceonWithoutWordsClosesWhenNoSwitchIsExactlyOne",
     {{"FIXTRACEALL", "2"},
      {"FIXTRACEPARSER", "2"},
      {"FIXTRACEWRITE", "2"},
      {"FIXTRACEMODULE", "2"},
      {"FIXTRACEMGMT", "2"}},
     {{kOn,
       false,
       true,
       {"PLUGIN: -> parseMgmtMsg() length 16",
        "parsing management message type(TRACEON ) version(0000) modification level(0000)",
        "PLUGIN: -> processTraceOnMsg() ver 0 mod 0",
        "PLUGIN: -> processTraceMessage(): count=0, setting=1", "Trace off request processed!!!",
        "Tracing stopped!!!"}}}},
    {"TraceallWhileOpenWritesNoStartLine",
     {},
     {{std::string(kOn) + "TRACEALL",
       false,
       false,
       {"PLUGIN: -> parseMgmtMsg() length 24",
        "parsing management message type(TRACEON ) version(0000) modification level(0000)",
        "PLUGIN: -> processTraceOnMsg() ver 0 mod 0",
        "PLUGIN: -> processTraceMessage(): count=1, setting=1",
        "PLUGIN: <- processTraceMessage(): debug=1, traceModule=1 traceParser=1 traceWrite=1 "
        "traceMgmt=1",
        "PLUGIN: <- processTraceOnMsg()", "PLUGIN: <- parseMgmtMsg()"}}}},
};

// Lets gtest print a parameter by its case name instead of dumping its bytes.
void PrintTo(const TraceCase& c, std::ostream* os) {
  *os << c.name;
}

class MgmtTraceControlTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(MgmtTraceControlTest, WritesExactlyTheseLines) {
  const TraceCase& c = GetParam();
  // Each case gets its own loaded diagnostic plug-in, so the case's environment variables set the
  // starting trace switches.
  const mgmt_test::LoadedPlugin loaded(CORVALE_PLUGIN_DIAGNOSTIC, {}, c.environment);
  const std::string& traceFile = loaded.traceFile();
  broker::Parser parser(loaded.plugin(), "FIX");
  ASSERT_FALSE(readLines(traceFile).empty()) << "the plug-in opens its trace file when loaded";

  for (const Step& step : c.steps) {
    SCOPED_TRACE(step.text);
    // Counting lines before the reply lets the step look only at what this one message appended.
    const size_t before = readLines(traceFile).size();
    EXPECT_EQ(reply(parser, step.text), "");
    const std::vector<std::string> all = readLines(traceFile);
    const std::vector<std::string> added(all.begin() + static_cast<long>(before), all.end());

    size_t start = 0;
    // If the first expected line never appears, start ends at added.size() and available becomes
    // 0, so the size assertion below fails instead of indexing past the end.
    if (!step.fromFirstLine && !step.lines.empty()) {
      while (start < added.size() && !lineMatches(step.lines[0], added[start])) ++start;
    }
    // std::min keeps the subtraction from wrapping around when start runs past the end.
    const size_t available = added.size() - std::min(start, added.size());
    if (step.toLastLine) {
      // These assertions stop the step before the loop below reads added[start + i] out of range.
      ASSERT_EQ(available, step.lines.size()) << "lines added:\n" << testing::PrintToString(added);
    } else {
      // Extra lines after the expected ones are allowed here, for steps whose trace goes on past
      // the lines listed.
      ASSERT_GE(available, step.lines.size()) << "lines added:\n" << testing::PrintToString(added);
    }
    for (size_t i = 0; i < step.lines.size(); ++i) {
      EXPECT_TRUE(lineMatches(step.lines[i], added[start + i]))
          << "line " << i << ": expected " << step.lines[i] << "\n got " << added[start + i];
    }
    for (size_t i = 0; i < step.lines.size(); ++i) {
      // The date in a start line looks like "Jan  5 2024 09:03:07": the day is padded with a space
      // or led by 1 to 3.
      if (step.lines[i] == kStartLine) {
        EXPECT_TRUE(std::regex_match(
            added[start + i],
            std::regex(R"(Starting trace!!! - Corvale level 1\.00 [A-Z][a-z]{2} [ 1-3][0-9] )"
                       R"([0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9])")))
            << added[start + i];
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MgmtTraceControlTest, ::testing::ValuesIn(kTraceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MgmtTraceFileTest, TracingOffStaysSilentForFixMessages) {
  const mgmt_test::LoadedPlugin loaded(CORVALE_PLUGIN_DIAGNOSTIC, {"FIX42"});
  const std::string& traceFile = loaded.traceFile();
  const broker::Plugin& plugin = loaded.plugin();
  broker::Parser fix(plugin, "FIX");
  // A second parser on the same plug-in carries the management messages, and the FIX parser keeps
  // parsing.
  broker::Parser mgmt(plugin, "FIX");
  const std::string message = fixMessage("FIX.4.2", "35=0|49=A|");

  // The second parse is measured, so lines written only on the first use do not count as evidence
  // that parses are traced.
  fix.parse(message).complete();
  const size_t traced = readLines(traceFile).size();
  fix.parse(message).complete();
  ASSERT_GT(readLines(traceFile).size(), traced) << "a parse is traced with the start values";

  reply(mgmt, kOff);
  const std::vector<std::string> off = readLines(traceFile);
  broker::Message parsed = fix.parse(message);
  parsed.complete();
  // After TRACEOFF, neither parse, complete nor write may append anything, so the file must equal
  // its snapshot exactly.
  fix.write(parsed);
  EXPECT_EQ(readLines(traceFile), off);
}

// What a parse writes under each setting of the switches: the scanner's steps with the module
// switch, the items with the parser switch. Traced, the scanner steps one character at a time,
// every character of the message up to its trailer once and in order, as advance() shows it.
struct ScannerCase {
  const char* name;
  // Appended after kOn to form the TRACEON message.
  const char* words;
  // Whether advance() entry and exit lines are expected.
  bool module;
  // Whether "Tag ... entry" item lines and the end-of-buffer line are expected.
  bool parser;
};

const ScannerCase kScannerCases[] = {
    {"All", "TRACEALL", true, true},
    {"ModuleOnly", "TRMODULE", true, false},
    {"ParserOnly", "TRPARSE ", false, true},
    {"WriteOnly", "TRWRITE ", false, false},
};

void PrintTo(const ScannerCase& c, std::ostream* os) {
  *os << c.name;
}

class MgmtScannerTraceTest : public ::testing::TestWithParam<ScannerCase> {};

TEST_P(MgmtScannerTraceTest, StepsAndItemsFollowTheirSwitches) {
  const ScannerCase& c = GetParam();
  const mgmt_test::LoadedPlugin loaded(CORVALE_PLUGIN_DIAGNOSTIC, {"FIX42"});
  const std::string& traceFile = loaded.traceFile();
  broker::Parser mgmt(loaded.plugin(), "FIX");
  broker::Parser fix(loaded.plugin(), "FIX");
  // Turning tracing off first means the TRACEON that follows sets only the switches its words
  // name, as TraceonParserAfterTraceoff shows with Parser=1 and the rest 0.
  reply(mgmt, kOff);
  reply(mgmt, std::string(kOn) + c.words);
  const size_t before = readLines(traceFile).size();

  // The last field's value is longer than a run the scanner may skip at once.
  const std::string message = fixMessage("FIX.4.2", "35=0|49=SENDER|58=a text of some length|");
  broker::Message parsed = fix.parse(message);
  parsed.complete();
  const std::vector<std::string> all = readLines(traceFile);
  const std::vector<std::string> added(all.begin() + static_cast<long>(before), all.end());

  // The captured group is the scanner position printed on entry; stepOut captures the position on
  // exit.
  const std::regex stepIn(R"(PLUGIN: -> advance\(\) iIndex=(\d+))");
  const std::regex stepOut(R"(PLUGIN: <- advance\(\) iIndex=(\d+))");
  std::vector<int> entered;
  std::vector<int> left;
  int items = 0;
  int ends = 0;
  for (const std::string& line : added) {
    std::smatch match;
    if (std::regex_match(line, match, stepIn)) entered.push_back(std::stoi(match[1]));
    if (std::regex_match(line, match, stepOut)) left.push_back(std::stoi(match[1]));
    // An item line starts with "Tag " and contains " entry "; other lines starting with "Tag " are
    // not counted.
    if (line.rfind("Tag ", 0) == 0 && line.find(" entry ") != std::string::npos) ++items;
    if (line.rfind("End of buffer reached at offset ", 0) == 0) ++ends;
  }

  std::vector<int> positions;
  std::vector<int> next;
  if (c.module) {
    // The trailer "10=000|" is 7 characters. For a message of N characters the scanner must enter
    // at 0 through N-8 and leave at 1 through N-7, one step per character.
    const int trailer = static_cast<int>(std::string("10=000|").size());
    for (int i = 0; i < static_cast<int>(message.size()) - trailer; ++i) {
      positions.push_back(i);
      next.push_back(i + 1);
    }
  }
  // With the module switch off, both lists stay empty, so no advance() line may appear at all.
  EXPECT_EQ(entered, positions);
  EXPECT_EQ(left, next);
  // BeginString, BodyLength and the three fields of the body.
  EXPECT_EQ(items, c.parser ? 5 : 0);
  EXPECT_EQ(ends, c.parser ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Switches, MgmtScannerTraceTest, ::testing::ValuesIn(kScannerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The production build recognises both commands and does nothing: no trace file appears.
TEST(MgmtTraceFileTest, ProductionBuildTracesNothing) {
  // FIXTRACEALL=1 asks for tracing from the start, so the missing file shows that the build, not
  // the switches, keeps it from appearing.
  const mgmt_test::LoadedPlugin loaded(CORVALE_PLUGIN_PRODUCTION, {}, {{"FIXTRACEALL", "1"}});
  const std::string& traceFile = loaded.traceFile();
  broker::Parser parser(loaded.plugin(), "FIX");
  for (const std::string& text : {std::string(kOff), std::string(kOn) + "TRACEALL",
                                  std::string(kOn) + "TRACEOFF", std::string(kOn)}) {
    // Every command, including an empty TRACEON, must still be accepted with an empty reply.
    EXPECT_EQ(reply(parser, text), "") << text;
  }
  EXPECT_FALSE(std::filesystem::exists(traceFile));
}

// Parser threads trace while another thread turns tracing off and on: every request is carried
// out whole, no line is torn, and the parses are unaffected.
TEST(MgmtTraceFileTest, ThreadsTraceWhileTracingIsSwitchedOffAndOn) {
  const mgmt_test::LoadedPlugin loaded(CORVALE_PLUGIN_DIAGNOSTIC, {"FIX42"});
  const std::string& traceFile = loaded.traceFile();
  const broker::Plugin& plugin = loaded.plugin();
  const std::string message = fixMessage("FIX.4.2", "35=0|49=SENDER|56=TARGET|34=7|");
  std::string expected;
  {
    broker::Parser parser(plugin, "FIX");
    // The reference rendering comes from a single-threaded parse, taken before any switching
    // starts.
    expected = mgmt_test::renderChildren(parser.parse(message).body());
  }
  ASSERT_NE(expected, "");

  constexpr int kWorkers = 3;
  constexpr int kParses = 40;
  constexpr int kSwitches = 15;
  // Workers spin until the switching thread has started, so their parses overlap the off and on
  // requests.
  std::atomic<bool> started{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&] {
      // Each worker builds its own Parser; only the plug-in is shared between threads.
      broker::Parser parser(plugin, "FIX");
      while (!started.load()) std::this_thread::yield();
      for (int i = 0; i < kParses; ++i) {
        EXPECT_EQ(mgmt_test::renderChildren(parser.parse(message).body()), expected);
      }
    });
  }
  threads.emplace_back([&] {
    broker::Parser parser(plugin, "FIX");
    started.store(true);
    for (int i = 0; i < kSwitches; ++i) {
      EXPECT_EQ(reply(parser, kOff), "");
      // Each cycle turns tracing off and then back on with every switch set, so tracing ends the
      // loop switched on.
      EXPECT_EQ(reply(parser, std::string(kOn) + "TRACEALL"), "");
    }
  });
  for (std::thread& t : threads) t.join();

  const std::vector<std::string> lines = readLines(traceFile);
  // Every TRACEON here follows a TRACEOFF, so each reopens tracing and logs its request line once,
  // kSwitches times for each of the two lines.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Tracing stopped!!!"), kSwitches);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Trace on request processed!!!"), kSwitches);
  for (const std::string& line : lines) {
    // Searching from position 1 skips a line's own leading "PLUGIN:"; a second one later in the
    // line means two writes were interleaved.
    EXPECT_EQ(line.find("PLUGIN:", 1), std::string::npos) << "torn line: " << line;
  }
}

}  // namespace

// End-to-end tests of fixhost: each runs the built program with a command line, as a user would,
// and checks its standard output, standard error and exit code. The program finds the build's
// plug-in and metadata by itself (FIXMETADIR is removed from its environment).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/fix_messages.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using corvale_test::readFile;
using corvale_test::soh;
using corvale_test::splitLines;

const fs::path kExamples = fs::path(CORVALE_SOURCE_DIR) / "examples";

// A grouped FIX.4.2 message: two Allocs instances, raw data holding an SOH, and a text that XML
// and JSON must escape.
const std::string kGrouped =
    soh("8=FIX.4.2|9=74|35=D|49=BUY|56=SELL|78=2|79=X1|80=10|79=X2|80=20|95=3|96=a|b|"
        "58=a<b & \"c\"|10=195|");
const std::string kLogon =
    soh("8=FIX.4.4|9=63|35=A|34=1|49=TW44|52=20261211-10:00:00.000|56=ISLD|98=0|108=30|10=030|");
const std::string kHeartbeat =
    soh("8=FIX.4.4|9=51|35=5|34=3|49=TW44|52=20261211-10:00:00.000|56=ISLD|10=248|");
// The heartbeat with a CheckSum that does not match its bytes.
const std::string kBadChecksum =
    soh("8=FIX.4.4|9=51|35=5|34=3|49=TW44|52=20261211-10:00:00.000|56=ISLD|10=249|");
// The heartbeat with a BodyLength one too large but a CheckSum that matches it: it parses, and
// is written back with the right BodyLength.
const std::string kWrongBodyLength =
    soh("8=FIX.4.4|9=52|35=5|34=3|49=TW44|52=20261211-10:00:00.000|56=ISLD|10=249|");

struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

class FixhostTest : public ::testing::Test {
 protected:
  fs::path file(const std::string& name, const std::string& content) const {
    fs::path path = dir_ / name;
    corvale_test::writeFile(path, content);
    return path;
  }

  // Runs "fixhost ARGS" with env (e.g. "FIXMETADIR=/x") in a shell, in the scratch folder;
  // input, if given, is its standard input.
  Result fixhost(const std::string& args, const std::string& input = "",
                 const std::string& env = "") const {
    fs::path out = dir_ / "stdout";
    fs::path err = dir_ / "stderr";
    std::string command = "cd '" + dir_.string() + "' && env -u FIXMETADIR FIXTRACEFILE='" +
                          (dir_ / "trace").string() + "' " + env + " '" FIXHOST_PATH "' " + args +
                          " >'" + out.string() + "' 2>'" + err.string() + "'";
    if (!input.empty()) command += " <'" + file("stdin", input).string() + "'";
    int status = std::system(command.c_str());
    Result run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
  }

  corvale_test::TempDir scratch_;
  const fs::path dir_ = scratch_.path();
};

std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The numbers that the first group of pattern matches in the reports of err.
std::set<size_t> reported(const std::string& err, const std::string& pattern) {
  std::set<size_t> result;
  std::regex re(pattern);
  for (std::sregex_iterator it(err.begin(), err.end(), re), end; it != end; ++it) {
    result.insert(std::stoul((*it)[1]));
  }
  return result;
}

TEST_F(FixhostTest, PrintsAGroupedMessageInEachFormat) {
  struct Case {
    const char* options;
    std::string expected;
  };
  const Case cases[] = {
      {"",
       "FIX\n"
       "  BeginString = FIX.4.2\n"
       "  BodyLength = 74\n"
       "  MsgType = D\n"
       "  SenderCompID = BUY\n"
       "  TargetCompID = SELL\n"
       "  NoAllocs = 2\n"
       "  Allocs/\n"
       "    AllocAccount = X1\n"
       "    AllocShares = 10\n"
       "  Allocs/\n"
       "    AllocAccount = X2\n"
       "    AllocShares = 20\n"
       "  RawDataLength = 3\n"
       "  RawData [base64] = YQFi\n"
       "  Text = a<b & \"c\"\n"},
      {"--format xml",
       "<FIX>\n"
       "  <BeginString>FIX.4.2</BeginString>\n"
       "  <BodyLength>74</BodyLength>\n"
       "  <MsgType>D</MsgType>\n"
       "  <SenderCompID>BUY</SenderCompID>\n"
       "  <TargetCompID>SELL</TargetCompID>\n"
       "  <NoAllocs>2</NoAllocs>\n"
       "  <Allocs>\n"
       "    <AllocAccount>X1</AllocAccount>\n"
       "    <AllocShares>10</AllocShares>\n"
       "  </Allocs>\n"
       "  <Allocs>\n"
       "    <AllocAccount>X2</AllocAccount>\n"
       "    <AllocShares>20</AllocShares>\n"
       "  </Allocs>\n"
       "  <RawDataLength>3</RawDataLength>\n"
       "  <RawData encoding=\"base64\">YQFi</RawData>\n"
       "  <Text>a&lt;b &amp; &quot;c&quot;</Text>\n"
       "</FIX>\n"},
      {"--format json", R"({"FIX":[{"BeginString":"FIX.4.2"},{"BodyLength":"74"},{"MsgType":"D"},)"
                        R"({"SenderCompID":"BUY"},{"TargetCompID":"SELL"},{"NoAllocs":"2"},)"
                        R"({"Allocs":[[{"AllocAccount":"X1"},{"AllocShares":"10"}],)"
                        R"([{"AllocAccount":"X2"},{"AllocShares":"20"}]]},{"RawDataLength":"3"},)"
                        R"({"RawData":{"base64":"YQFi"}},{"Text":"a<b & \"c\""}]})"
                        "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    Result run = fixhost(std::string("parse ") + c.options, kGrouped + "\n");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(FixhostTest, XmlAndJsonTreesAreWrittenBackAsTheSameFix) {
  std::vector<fs::path> inputs;
  for (const char* name :
       {"FIX40.fix", "FIX41.fix", "FIX42.fix", "FIX43.fix", "FIX44.fix", "FIX50SP2.fix"}) {
    inputs.push_back(kExamples / name);
  }
  // The corpus copy kept with the codec's tests, when it is there.
  fs::path corpus = fs::path(CORVALE_SOURCE_DIR) / "tests/codec/data/corpus";
  if (fs::is_directory(corpus)) {
    for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
      if (entry.path().extension() == ".fix") inputs.push_back(entry.path());
    }
  }
  fs::path grouped = file("grouped.fix", kGrouped + "\n");
  inputs.push_back(grouped);
  for (const fs::path& input : inputs) {
    for (const char* format : {"xml", "json"}) {
      SCOPED_TRACE(input.string() + " " + format);
      Result parsed = fixhost(std::string("parse --format ") + format + " " + quoted(input));
      EXPECT_EQ(parsed.code, 0) << parsed.err;
      Result written = fixhost("write " + quoted(file("trees", parsed.out)));
      // A message of a level without metadata (the corpus has a few of FIX.3.9) parses, its
      // elements named after their tags, but cannot be written (0xCFFF0016). Every other tree
      // must come back as exactly its message.
      std::set<size_t> unwritten = reported(written.err, R"(tree (\d+) \(line \d+\): 0xCFFF0016 )");
      EXPECT_EQ(reported(written.err, R"(tree (\d+) \(line \d+\): )"), unwritten) << written.err;
      std::vector<std::string> messages = corvale_test::readLines(input);
      ASSERT_LT(unwritten.size(), messages.size());
      std::string expected;
      for (size_t i = 0; i < messages.size(); ++i) {
        if (!unwritten.count(i + 1)) expected += messages[i] + "\n";
      }
      EXPECT_TRUE(written.out == expected) << "written back:\n" << written.out;
    }
  }
}

TEST_F(FixhostTest, ReadsAPipeDelimitedLogWithPrefixes) {
  Result fromSoh = fixhost("parse " + quoted(kExamples / "FIX44.fix"));
  ASSERT_EQ(fromSoh.code, 0) << fromSoh.err;
  Result fromLog =
      fixhost("parse --find-begin --delimiter '|' " + quoted(kExamples / "FIX44-log.txt"));
  EXPECT_EQ(fromLog.code, 0) << fromLog.err;
  EXPECT_EQ(fromLog.out, fromSoh.out);

  // Without --find-begin the log's lines that hold no message are messages that fail.
  Result prefixed = fixhost("parse --delimiter '|' " + quoted(kExamples / "FIX44-log.txt"));
  EXPECT_EQ(prefixed.code, 1);
  EXPECT_NE(prefixed.err.find("message 1 (line 1): 0xCFFF000A"), std::string::npos) << prefixed.err;

  // Written messages use the delimiter too.
  Result json = fixhost("parse --format json", kHeartbeat + "\n");
  Result written = fixhost("write --delimiter '|'", json.out);
  EXPECT_EQ(written.out,
            "8=FIX.4.4|9=51|35=5|34=3|49=TW44|52=20261211-10:00:00.000|56=ISLD|10=248|\n");
}

TEST_F(FixhostTest, FindsMessagesInARawStreamWithoutNewlines) {
  Result lines = fixhost("parse " + quoted(kExamples / "FIX42.fix"));
  Result stream = fixhost("parse " + quoted(kExamples / "FIX42-stream.fix"));
  EXPECT_EQ(stream.code, 0) << stream.err;
  EXPECT_EQ(stream.out, lines.out);
  // A stream whose middle message has a wrong BodyLength is still cut at its CheckSum.
  Result mixed = fixhost("parse", kLogon + kWrongBodyLength + kHeartbeat);
  Result separate = fixhost("parse", kLogon + "\n" + kWrongBodyLength + "\n" + kHeartbeat + "\n");
  EXPECT_EQ(mixed.code, 0) << mixed.err;
  EXPECT_EQ(mixed.out, separate.out);
  EXPECT_NE(mixed.out.find("  BodyLength = 52\n"), std::string::npos) << mixed.out;
}

TEST_F(FixhostTest, ReportsABadMessageAndGoesOn) {
  Result good = fixhost("parse", kLogon + "\n" + kHeartbeat + "\n");
  Result run = fixhost("parse", kLogon + "\n" + kBadChecksum + "\n" + kHeartbeat + "\n");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, good.out);
  EXPECT_EQ(run.err,
            "message 2 (line 2): 0xCFFF000E Checksum tag value (249) does not match calculated "
            "sum (248) [248, 249]\n"
            "fixhost: 1 of 3 messages failed\n");
}

TEST_F(FixhostTest, ParallelRunGivesTheSameOutputInInputOrder) {
  std::string input;
  for (int i = 0; i < 40; ++i) {
    input += readFile(kExamples / "FIX44.fix") + readFile(kExamples / "FIX42.fix");
    if (i % 10 == 3) input += kBadChecksum + "\n#! FLUSH FIX42\n";
  }
  fs::path path = file("many.fix", input);
  for (const char* format : {"text", "json"}) {
    SCOPED_TRACE(format);
    Result serial = fixhost(std::string("parse -j 1 -f ") + format + " " + quoted(path));
    Result parallel = fixhost(std::string("parse -j 2 -f ") + format + " " + quoted(path));
    EXPECT_EQ(serial.code, 1);
    EXPECT_EQ(parallel.code, 1);
    EXPECT_TRUE(parallel.out == serial.out);
    EXPECT_EQ(parallel.err, serial.err);
  }
}

TEST_F(FixhostTest, ManagementLinesRunInOrderWithTheTraffic) {
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    Result run = fixhost(std::string("parse -j ") + jobs + " " + quoted(kExamples / "session.fix"));
    EXPECT_EQ(run.code, 0) << run.err;
    // FLUSHALL answers with an empty tree; the first STATS has seen two messages and one load
    // of FIX44; FLUSH FIX44 drops it, so the next message loads it again.
    EXPECT_EQ(run.out.rfind("FIX\nFIX\n  BeginString = FIX.4.4\n", 0), 0u) << run.out;
    size_t first = run.out.find("  statistics/\n");
    size_t second = run.out.find("  statistics/\n", first + 1);
    ASSERT_NE(second, std::string::npos) << run.out;
    std::string one = run.out.substr(first, second - first);
    std::string two = run.out.substr(second);
    EXPECT_NE(one.find("      filesOpened = 1\n"), std::string::npos) << one;
    EXPECT_NE(one.find("      inMessageCount = 2\n"), std::string::npos) << one;
    EXPECT_NE(two.find("      filesOpened = 2\n"), std::string::npos) << two;
    EXPECT_NE(two.find("      inMessageCount = 3\n"), std::string::npos) << two;
  }

  Result level = fixhost("mgmt GETLEVEL --format xml");
  EXPECT_EQ(level.code, 0) << level.err;
  EXPECT_EQ(level.out.rfind("<FIX>\n  <ModuleLevels>\n    <Corvale>Corvale V1.0 Release", 0), 0u)
      << level.out;

  Result stats = fixhost("parse --stats", kHeartbeat + "\n");
  EXPECT_NE(stats.out.find("      inMessageCount = 1\n"), std::string::npos) << stats.out;

  Result badWord = fixhost("parse", "#! FLUSH LONGERTHAN8\n" + kHeartbeat + "\n");
  EXPECT_EQ(badWord.code, 1);
  EXPECT_EQ(badWord.err.rfind("line 1: management word \"LONGERTHAN8\" is longer than 8", 0), 0u)
      << badWord.err;
}

TEST_F(FixhostTest, RoundtripReportsMessagesWrittenDifferently) {
  Result same = fixhost("roundtrip " + quoted(kExamples / "FIX44.fix"));
  EXPECT_EQ(same.code, 0) << same.err;
  EXPECT_EQ(same.out, "roundtrip: 6 messages, 6 identical, 0 different, 0 failed\n");

  Result differs = fixhost("roundtrip", kLogon + "\n" + kWrongBodyLength + "\n" + kBadChecksum);
  EXPECT_EQ(differs.code, 1);
  EXPECT_EQ(differs.out,
            "message 2 (line 2): written message differs from its input at offset 13\n"
            "  in:  8=FIX.4.4|9=52|35=5|34=3|49=TW44|52=20261211-10:00:00.000|56=ISLD|10=249|\n"
            "  out: 8=FIX.4.4|9=51|35=5|34=3|49=TW44|52=20261211-10:00:00.000|56=ISLD|10=248|\n"
            "roundtrip: 3 messages, 1 identical, 1 different, 1 failed\n");
  EXPECT_NE(differs.err.find("message 3 (line 3): 0xCFFF000E"), std::string::npos);
}

TEST_F(FixhostTest, WriteReportsABadTreeAndGoesOn) {
  Result written = fixhost("write " + quoted(kExamples / "order.xml"));
  EXPECT_EQ(written.code, 0) << written.err;
  ASSERT_EQ(splitLines(written.out).size(), 1u);
  // What was written parses back to the same tree.
  Result reparsed = fixhost("parse --format xml", written.out);
  Result again = fixhost("write", reparsed.out);
  EXPECT_EQ(again.out, written.out);

  Result bad = fixhost("write", R"({"FIX":[{"BeginString":"FIX.4.4"},{"MsgType":"0"}]})"
                                "\n"
                                R"({"FIX":[{"BeginString":"FIX.4.4"},{"NoSuchField":"1"}]})"
                                "\n"
                                R"({"FIX":[{"BeginString":"FIX.4.4"},{"MsgType":"1"}]})"
                                "\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(splitLines(bad.out).size(), 2u) << bad.out;
  EXPECT_EQ(bad.err.rfind("tree 2 (line 2): 0xCFFF0015 Unrecognized data name in parse tree", 0),
            0u)
      << bad.err;

  Result malformed = fixhost("write", "{\"FIX\": [\n{\"MsgType\": }]}\n");
  EXPECT_EQ(malformed.code, 1);
  EXPECT_EQ(malformed.err.rfind("JSON: line 2, column 13:", 0), 0u) << malformed.err;
}

TEST_F(FixhostTest, UsesFixmetadirWhenSetAndItsOwnMetadataOtherwise) {
  // An empty metadata directory: no level is known, so every element is named after its tag.
  fs::create_directories(dir_ / "empty");
  Result run = fixhost("parse", kHeartbeat + "\n", "FIXMETADIR=" + quoted(dir_ / "empty"));
  EXPECT_EQ(run.out.rfind("FIX\n  FX8 = FIX.4.4\n  FX9 = 51\n  FX35 = 5\n", 0), 0u) << run.out;
  Result own = fixhost("parse", kHeartbeat + "\n");
  EXPECT_EQ(own.out.rfind("FIX\n  BeginString = FIX.4.4\n", 0), 0u) << own.out;
  // info names the directory in use and the levels in it.
  Result info = fixhost("info", "", "FIXMETADIR=" + quoted(dir_ / "empty"));
  EXPECT_NE(info.out.find("metadata  " + (dir_ / "empty").string() + "\nlevels    (none)\n"),
            std::string::npos)
      << info.out;
  Result ownInfo = fixhost("info");
  EXPECT_NE(ownInfo.out.find("classes   FIX, FIXONLY\n"), std::string::npos) << ownInfo.out;
  EXPECT_NE(ownInfo.out.find(" FIX44 "), std::string::npos) << ownInfo.out;
  // The diagnostic build gives the same tree.
  Result diagnostic = fixhost("parse --diagnostic", kHeartbeat + "\n");
  EXPECT_EQ(diagnostic.out, own.out);
}

TEST_F(FixhostTest, UsageAndSetupErrorsHaveTheirOwnExitCodes) {
  struct Case {
    std::string args;
    std::string env;
    int code;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {"--help", "", 0, ""},
      {"", "", 2, "fixhost: no command"},
      {"frobnicate", "", 2, "fixhost: unknown command \"frobnicate\""},
      {"parse --bogus", "", 2, "fixhost: unknown option --bogus"},
      {"parse --format yaml", "", 2, "fixhost: --format must be text, xml, json or fixjson"},
      {"parse -j 0", "", 2, "fixhost: -j needs a number of at least 1"},
      {"parse --class NOPE -", "", 2, "fixhost: unknown parser class NOPE"},
      {"mgmt", "", 2, "fixhost: mgmt needs a command word"},
      {"bench", "", 2, "fixhost: bench needs at least one FILE"},
      {"flow --in q --input yaml", "", 2,
       "fixhost: --input must be one of fix, json, xml, fixjson"},
      {"flow --in q --input json --format xml", "", 2,
       "fixhost: --format does not go with --input other than fix"},
      {"flow --in q --format fix --input xml", "", 2,
       "fixhost: --format does not go with --input other than fix"},
      {"flow --in q --input fixjson --format fixjson", "", 2,
       "fixhost: --format does not go with --input other than fix"},
      {"write --input json", "", 2, "fixhost: --input is for flow only"},
      {"parse /nonexistent/x.fix", "", 3, "fixhost: cannot read /nonexistent/x.fix: "},
      {"parse --plugin /nonexistent/Corvale.lil -", "", 4,
       "fixhost: cannot load plug-in /nonexistent/Corvale.lil: "},
      {"parse --metadata /nonexistent -", "", 5,
       "fixhost: metadata directory /nonexistent does not exist"},
      {"parse -", "FIXMETADIR=/nonexistent", 5,
       "fixhost: metadata directory /nonexistent does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result run = fixhost(c.args, kHeartbeat + "\n", c.env);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    if (c.code != 0) {
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    }
  }
  EXPECT_NE(fixhost("--help").out.find("Exit codes:"), std::string::npos);
}

// --dictionary: dictionaries of either format compiled for the run into a private metadata
// directory, beside the other levels of the directory fixhost would use otherwise.
const fs::path kOrchestra = fs::path(CORVALE_SOURCE_DIR) / "tests/tools/data/orchestra";
const fs::path kQuickFix = fs::path(CORVALE_SOURCE_DIR) / "defs/dictionaries";

TEST_F(FixhostTest, ACounterpartysDictionaryParsesItsMessagesInOneCommand) {
  // The venue's order under FIXT.1.1: a hop from the session file's header, then the venue's
  // legs with a fee group nested in a component of each leg.
  const std::string order = corvale_test::fixMessage(
      "FIXT.1.1",
      "35=U1|49=V|56=C|34=2|52=20261213-10:00:00|627=1|628=HUB|11=X1|5020=2|5021=L1|5003=5|"
      "5030=1|5031=F|5032=1.5|5021=L2|5022=0.5|");
  fs::create_directories(dir_ / "tmp");
  Result run = fixhost("parse --dictionary " + quoted(kOrchestra / "FIXTSession.xml") +
                           " --dictionary " + quoted(kOrchestra / "fixture.xml"),
                       order + "\n" + kHeartbeat + "\n", "TMPDIR=" + quoted(dir_ / "tmp"));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out.substr(0, run.out.find("FIX\n  BeginString = FIX.4.4\n")),
            "FIX\n  BeginString = FIXT.1.1\n  BodyLength = 124\n  MsgType = U1\n"
            "  SenderCompID = V\n  TargetCompID = C\n  MsgSeqNum = 2\n"
            "  SendingTime = 20261213-10:00:00\n  NoHops = 1\n  Hops/\n    HopCompID = HUB\n"
            "  ClOrdID = X1\n  NoVenueLegs = 2\n  VenueLegs/\n    VenueLegID = L1\n"
            "    VenueQty = 5\n    NoLegFees = 1\n    LegFees/\n      LegFeeType = F\n"
            "      LegFeeAmt = 1.5\n  VenueLegs/\n    VenueLegID = L2\n    VenueLegRatio = 0.5\n")
      << run.out;
  // The other levels are still there: the FIX.4.4 heartbeat has named fields.
  EXPECT_NE(run.out.find("FIX\n  BeginString = FIX.4.4\n  BodyLength = 51\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("fixhost: FIXTSession.xml + fixture.xml compiled as level FIXT11 "
                         "(107 fields, 14 repeating groups)\n"),
            std::string::npos)
      << run.err;
  // The private directory is gone with the run.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(FixhostTest, TheFix44CorpusParsesAlikeFromEitherPublicationOfTheStandard) {
  // The corpus and a SecurityStatus with HaltReasonChar (327), which the Orchestra publication
  // calls HaltReason.
  std::string input = readFile(fs::path(CORVALE_SOURCE_DIR) / "tests/codec/data/corpus/FIX44.fix");
  input +=
      corvale_test::fixMessage("FIX.4.4", "35=f|49=A|56=B|34=9|52=20261213-10:00:00|55=X|327=E|") +
      "\n";
  Result orchestra =
      fixhost("parse --dictionary " + quoted(kOrchestra / "OrchestraFIX44.xml"), input);
  Result quickFix = fixhost("parse --dictionary " + quoted(kQuickFix / "FIX44.xml"), input);
  EXPECT_EQ(orchestra.code, 0) << orchestra.err;
  EXPECT_EQ(quickFix.code, 0) << quickFix.err;
  EXPECT_EQ(std::count(orchestra.out.begin(), orchestra.out.end(), '\n'),
            std::count(quickFix.out.begin(), quickFix.out.end(), '\n'));
  const size_t renamed = quickFix.out.find("  HaltReasonChar = E\n");
  ASSERT_NE(renamed, std::string::npos);
  EXPECT_EQ(orchestra.out, quickFix.out.replace(renamed, 16, "  HaltReason"));
}

TEST_F(FixhostTest, DictionaryErrorsSayWhatIsWrong) {
  const fs::path noLevel = file("venue.xml",
                                "<fix><fields><field number='35' name='MsgType' type='STRING'/>"
                                "</fields></fix>");
  const fs::path broken = file("broken.xml",
                               "<fix><messages><message name='M' msgtype='M'>"
                               "<field name='Nope'/></message></messages>"
                               "<fields><field number='1' name='One' type='INT'/></fields></fix>");
  const fs::path empty = file("empty.xml", "<fix type='FIXT' major='1' minor='1'><fields/></fix>");
  const struct {
    std::string args;
    int code;
    std::string err;  // the start of standard error
  } cases[] = {
      {"--dictionary " + quoted(noLevel), 2,
       "fixhost: the dictionaries name no FIX level; give it with --level"},
      {"--dictionary " + quoted(kOrchestra / "FIXTSession.xml") + " --dictionary " +
           quoted(kOrchestra / "OrchestraFIX44.xml"),
       2,
       "fixhost: the dictionaries name different FIX levels (FIXTSession.xml: FIXT11, "
       "OrchestraFIX44.xml: FIX44); choose one with --level"},
      {"--dictionary " + quoted(noLevel) + " --level FIX44", 0,
       "fixhost: venue.xml compiled as level FIX44 (1 fields, 0 repeating groups)"},
      {"--level FIX44", 2, "fixhost: --level goes with --dictionary"},
      {"--dictionary " + quoted(noLevel) + " --level ../x", 2, "fixhost: --level must be"},
      {"--dictionary /nonexistent.xml", 3, "fixhost: dictionary /nonexistent.xml: "},
      {"--dictionary " + quoted(broken) + " --level FIX44", 3,
       "fixhost: inconsistent dictionary: field Nope used in M is not defined"},
      // A dictionary that defines no field would shadow the shipped FIXT11 with no names.
      {"--dictionary " + quoted(empty), 2, "fixhost: --dictionary empty.xml defines no field\n"},
      {"--dictionary " + quoted(kOrchestra / "FIXTSession.xml") + " --dictionary " + quoted(empty),
       2, "fixhost: --dictionary empty.xml defines no field\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Result run = fixhost("parse " + c.args + " -", kHeartbeat + "\n");
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
  }
}

// fixjson, FIX's own JSON encoding: parse prints it, write reads it back (also detected).
TEST_F(FixhostTest, FixjsonIsPrintedAndWrittenBackAsTheSameFix) {
  Result parse = fixhost("parse --format fixjson -", kGrouped + "\n" + kLogon + "\n");
  EXPECT_EQ(parse.code, 0) << parse.err;
  EXPECT_EQ(
      parse.out,
      R"({"Header":{"BeginString":"FIX.4.2","MsgType":"D","SenderCompID":"BUY",)"
      R"("TargetCompID":"SELL"},"Body":{"NoAllocs":[{"AllocAccount":"X1","AllocShares":"10"},)"
      R"({"AllocAccount":"X2","AllocShares":"20"}],"RawDataLength":"3","RawData":"a\u0001b",)"
      R"("Text":"a<b & \"c\""},"Trailer":{}})"
      "\n"
      R"({"Header":{"BeginString":"FIX.4.4","MsgType":"A","MsgSeqNum":"1",)"
      R"("SenderCompID":"TW44","SendingTime":"20261211-10:00:00.000","TargetCompID":"ISLD"},)"
      R"("Body":{"EncryptMethod":"0","HeartBtInt":"30"},"Trailer":{}})"
      "\n");
  const fs::path trees = file("trees.json", parse.out);
  for (const char* format : {"", "--format fixjson "}) {
    SCOPED_TRACE(format);
    Result write = fixhost(std::string("write ") + format + quoted(trees));
    EXPECT_EQ(write.code, 0) << write.err;
    EXPECT_EQ(write.out, kGrouped + "\n" + kLogon + "\n");
  }
  // A management line's reply tree is no FIX message: it comes in JSON.
  Result mgmt = fixhost("parse --format fixjson -", "#! GETLEVEL\n");
  EXPECT_EQ(mgmt.code, 0) << mgmt.err;
  EXPECT_EQ(mgmt.out.rfind("{\"FIX\":[{\"ModuleLevels\":[", 0), 0u) << mgmt.out;
}

TEST_F(FixhostTest, FixjsonThatCannotBeHeldOrWrittenFailsItsMessageAndTheRunGoesOn) {
  const std::string twice = corvale_test::fixMessage("FIX.4.4", "35=0|49=A|58=one|58=two|");
  Result parse = fixhost("parse --format fixjson -", kHeartbeat + "\n" + twice + "\n" + kLogon);
  EXPECT_EQ(parse.code, 1);
  EXPECT_EQ(splitLines(parse.out).size(), 2u) << parse.out;
  EXPECT_NE(parse.err.find("message 2 (line 2): fixjson cannot hold this tree: field Text is given "
                           "twice in the Body"),
            std::string::npos)
      << parse.err;

  const std::string trees =
      R"({"Header":{"BeginString":"FIX.4.4","MsgType":"0"}})"
      "\n"
      R"({"Header":{"BeginString":"FIX.4.4","MsgType":"0"},"Body":{"Colour":"red"}})"
      "\n"
      R"({"Header":{"BeginString":"FIX.4.4","MsgType":"B"},"Body":{"RawData":"\u00e9"}})"
      "\n";
  Result write = fixhost("write -d '|' -", trees);
  EXPECT_EQ(write.code, 1);
  EXPECT_EQ(write.out, "8=FIX.4.4|9=5|35=0|10=163|\n8=FIX.4.4|9=15|35=B|95=1|96=\x82|10=242|\n");
  EXPECT_NE(write.err.find("tree 2 (line 2): field \"Colour\" is not known to the metadata of "
                           "level FIX44 and is no tag number"),
            std::string::npos)
      << write.err;
  // In code page 819 the DATA character is its own byte; 437 has no euro sign.
  Result latin = fixhost("write --ccsid 819 -d '|' -", trees);
  EXPECT_NE(latin.out.find("|96=\xE9|"), std::string::npos) << latin.out;
  Result euro = fixhost("write -", R"({"Header":{"BeginString":"FIX.4.4","MsgType":"B"},)"
                                   R"("Body":{"RawData":"5 \u20ac"}})");
  EXPECT_EQ(euro.code, 1);
  EXPECT_NE(euro.err.find("DATA field RawData holds the character U+20AC, which code page 437 "
                          "cannot hold"),
            std::string::npos)
      << euro.err;
  // --format json takes Corvale's form only.
  Result json = fixhost("write --format json -", R"({"Header":{"BeginString":"FIX.4.4"}})");
  EXPECT_EQ(json.code, 1);
}

TEST_F(FixhostTest, JsonShowsEveryRepeatingGroupAsAListOfInstances) {
  // One Allocs instance after its count, and ExecInst, a multiple-value string: a folder of Val
  // elements with no count before it.
  const std::string oneInstance =
      corvale_test::fixMessage("FIX.4.2", "35=D|49=BUY|56=SELL|78=1|79=X1|80=10|18=1 2|");
  Result run = fixhost("parse --format json", oneInstance + "\n" + kGrouped + "\n");
  EXPECT_EQ(run.code, 0) << run.err;
  std::vector<std::string> lines = splitLines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_NE(lines[0].find(R"({"NoAllocs":"1"},{"Allocs":[[{"AllocAccount":"X1"},)"
                          R"({"AllocShares":"10"}]]},{"ExecInst":[{"Val":"1"},{"Val":"2"}]})"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"({"Allocs":[[{"AllocAccount":"X1"},{"AllocShares":"10"}],[)"),
            std::string::npos)
      << lines[1];

  // Both forms of a single instance are read back as the same message.
  std::string plain = lines[0];
  plain.replace(plain.find("[["), 2, "[");
  plain.replace(plain.find("]]"), 2, "]");
  for (const std::string& tree : {lines[0], plain}) {
    SCOPED_TRACE(tree);
    Result written = fixhost("write", tree + "\n");
    EXPECT_EQ(written.code, 0) << written.err;
    EXPECT_EQ(written.out, oneInstance + "\n");
  }
}

TEST_F(FixhostTest, WriteReadsTreesOneAtATimeAndSaysWhereInputIsWrong) {
  const std::string heartbeat =
      R"({"FIX":[{"BeginString":"FIX.4.4"},{"MsgType":"0"},{"SenderCompID":"A"}]})";
  const std::string written = "8=FIX.4.4|9=10|35=0|49=A|10=187|\n";
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "[";
  struct Case {
    const char* what;
    std::string input;
    int trees;        // written
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {"JSON lines, two on one line", heartbeat + "\n" + heartbeat + " " + heartbeat + "\n", 3, ""},
      {"a tree over several lines, then an array of trees",
       "{\"FIX\": [\n  {\"BeginString\": \"FIX.4.4\"},\n  {\"MsgType\": 0}, {\"SenderCompID\": "
       "\"A\"}]}\n[" +
           heartbeat + ",\n " + heartbeat + "]\n",
       3, ""},
      {"XML with a declaration, comments, CDATA and a '>' in an attribute",
       "<?xml version=\"1.0\"?>\n<!-- <FIX> -->\n<FIX note=\"a>b\"><BeginString>FIX.4.4"
       "</BeginString><MsgType><![CDATA[0]]></MsgType><SenderCompID>A</SenderCompID></FIX>\n"
       "<FIX><BeginString>FIX.4.4</BeginString><MsgType>0</MsgType>\n<SenderCompID>A"
       "</SenderCompID></FIX>",
       2, ""},
      {"a syntax error on the third line", heartbeat + "\n" + heartbeat + "\n{\"FIX\": [}\n", 2,
       "JSON: line 3, column 10: syntax error"},
      {"an unclosed array of trees", "[" + heartbeat + "\n" + heartbeat, 1,
       "JSON: line 2, column 1: expected ',' or ']' after a tree\n"},
      {"nesting past the limit", heartbeat + "\n" + deep, 1,
       // The first "[" opens an array of trees; the tree in it may nest 256 deep.
       "JSON: line 2, column 258: nesting deeper than 256 levels\n"},
      {"a name twice in one object", R"({"FIX":[{"MsgType":"0","MsgType":"1"}]})", 0,
       "JSON: line 1, column 32: \"MsgType\" is given twice in one object\n"},
      {"an element of the wrong shape", heartbeat + "\n" + R"({"FIX":[{"MsgType":true}]})", 1,
       "line 2: the value of \"MsgType\" must be a string"},
      {"an XML tree left open", "<FIX><BeginString>FIX.4.4</BeginString>\n<MsgType>0</MsgType>", 0,
       "line 2: XML: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result run = fixhost("write --delimiter '|'", c.input);
    std::string expected;
    for (int i = 0; i < c.trees; ++i) expected += written;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.code, c.err.empty() ? 0 : 1);
    EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
    if (!c.err.empty()) {
      EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    }
  }
}

TEST_F(FixhostTest, StreamsInputLargerThanItsBlocksInOrder) {
  // Messages of three lengths with a two-character delimiter, so that messages and delimiters
  // are cut at every kind of place by the blocks the input is read in; the grouped message holds
  // an SOH in its raw data.
  const std::string messages[] = {kGrouped, kLogon, kHeartbeat};
  std::string expected;
  for (const std::string& message : messages) {
    Result one = fixhost("parse --format json", message + "\n");
    ASSERT_EQ(one.code, 0) << one.err;
    expected += one.out;
  }
  std::string input;
  std::string output;
  while (input.size() < (3u << 20)) {
    for (const std::string& message : messages) {
      std::string line = message;
      for (size_t at; (at = line.find('\x01')) != std::string::npos;) line.replace(at, 1, "^A");
      input += line + "\n";
    }
    output += expected;
  }
  // The same bytes without line ends, on standard input: found by their framing alone.
  std::string stream = input;
  stream.erase(std::remove(stream.begin(), stream.end(), '\n'), stream.end());
  Result raw = fixhost("parse --format json -d '^A'", stream);
  EXPECT_EQ(raw.code, 0) << raw.err;
  EXPECT_TRUE(raw.out == output);

  // A last message that fails is reported with its number and line, counted over every block.
  size_t lines = static_cast<size_t>(std::count(input.begin(), input.end(), '\n'));
  input += "8=FIX.4.4^A9=5^A35=0^A10=000^A\n";
  std::string failure = "message " + std::to_string(lines + 1) + " (line " +
                        std::to_string(lines + 1) + "): 0xCFFF000E";
  fs::path path = file("big.fix", input);
  for (const char* jobs : {"1", "2"}) {
    SCOPED_TRACE(jobs);
    Result run =
        fixhost(std::string("parse --format json -d '^A' -j ") + jobs + " " + quoted(path));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err.rfind(failure, 0), 0u) << run.err;
    EXPECT_TRUE(run.out == output)
        << "output of " << run.out.size() << " bytes, expected " << output.size();
  }
}

TEST_F(FixhostTest, TypeFilterPassesOnlyTheTypesAskedFor) {
  const std::string order =
      corvale_test::fixMessage("FIX.4.2", "35=D|49=BUY|56=SELL|78=1|79=X1|80=10|18=1 2|");
  const std::string report = corvale_test::fixMessage("FIX.4.2", "35=8|49=BUY|56=SELL|18=1 2|");
  const std::string input = order + "\n" + kBadChecksum + "\n" + report + "\n" + kHeartbeat +
                            "\n#! STATS\n" + order + "\n";
  Result full = fixhost("parse --format json", input);
  ASSERT_EQ(full.code, 1);
  std::vector<std::string> trees = splitLines(full.out);
  // The messages but the one that fails, and the STATS reply as line 3.
  ASSERT_EQ(trees.size(), 5u) << full.out;
  struct Case {
    const char* types;
    std::vector<size_t> printed;  // lines of the full output
  };
  const Case cases[] = {
      {"D", {0, 3, 4}},
      {"8,5", {1, 2, 3}},
      {"W", {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.types);
    Result run = fixhost(std::string("parse --format json --type ") + c.types, input);
    std::vector<std::string> lines = splitLines(run.out);
    ASSERT_EQ(lines.size(), c.printed.size()) << run.out;
    for (size_t i = 0; i < lines.size(); ++i) {
      // The STATS reply differs with the messages seen; it is printed all the same.
      if (c.printed[i] == 3) {
        EXPECT_EQ(lines[i].rfind(R"({"FIX":[{"statistics")", 0), 0u) << lines[i];
      } else {
        EXPECT_EQ(lines[i], trees[c.printed[i]]);
      }
    }
    // The message that fails its CheckSum is reported whatever the filter; skipped ones are not
    // failures.
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.err.rfind("message 2 (line 2): 0xCFFF000E", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("fixhost: 1 of "), std::string::npos) << run.err;
  }

  // A message left out is parsed no further than its MsgType: the plug-in counts far fewer tags.
  auto tagCount = [&](const std::string& args) {
    Result run = fixhost("parse --stats " + args, order + "\n" + report + "\n");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(run.out, match, std::regex("inTagCount = (\\d+)"))) << run.out;
    return match.empty() ? 0 : std::stoi(match[1]);
  };
  int all = tagCount("");
  int reports = tagCount("--type 8");
  EXPECT_EQ(all, 10 + 7);  // every tag of both messages
  EXPECT_LE(reports, 7 + 4) << "the order was walked past its header";

  Result roundtrip = fixhost("roundtrip --type 8", input);
  // The STATS line runs too; its reply comes first.
  EXPECT_EQ(roundtrip.out.rfind("FIX\n  statistics/\n", 0), 0u) << roundtrip.out;
  EXPECT_TRUE(
      roundtrip.out.ends_with("\nroundtrip: 2 messages, 1 identical, 0 different, 1 failed\n"))
      << roundtrip.out;
  EXPECT_EQ(fixhost("write --type D", "").code, 2);
  EXPECT_EQ(fixhost("parse --type D,,8", "").err.rfind("fixhost: --type needs message types", 0),
            0u);
}

TEST_F(FixhostTest, ProgressOnlyOnATerminalAndNotWhenQuiet) {
  fs::path input = kExamples / "FIX44.fix";
  // script(1) gives fixhost a terminal for standard error; standard output goes to a file.
  auto onTerminal = [&](const std::string& args) {
    fs::path typescript = dir_ / "typescript";
    std::string command = "env -u FIXMETADIR '" FIXHOST_PATH "' " + args + " " + quoted(input) +
                          " >" + quoted(dir_ / "out");
    std::string run =
        "script -qec " + quoted(fs::path(command)) + " " + quoted(typescript) + " >/dev/null";
    EXPECT_EQ(std::system(run.c_str()), 0);
    return readFile(typescript);
  };
  std::string shown = onTerminal("parse");
  EXPECT_NE(shown.find("\033[Kfixhost: "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" messages, "), std::string::npos) << shown;
  EXPECT_NE(shown.find("% read"), std::string::npos) << shown;
  EXPECT_EQ(onTerminal("parse --quiet").find("fixhost: "), std::string::npos);
  EXPECT_EQ(fixhost("parse " + quoted(input)).err, "");
}

TEST_F(FixhostTest, EmptyFixmetadirIsTheCurrentDirectory) {
  // The scratch folder (fixhost's current directory) has no metadata: tags become names.
  Result empty = fixhost("parse", kHeartbeat + "\n", "FIXMETADIR=");
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out.rfind("FIX\n  FX8 = FIX.4.4\n", 0), 0u) << empty.out;
  fs::copy_file(fs::path(CORVALE_BUILD_MTX_DIR) / "FIX44.mtx", dir_ / "FIX44.mtx");
  Result here = fixhost("parse", kHeartbeat + "\n", "FIXMETADIR=");
  EXPECT_EQ(here.out.rfind("FIX\n  BeginString = FIX.4.4\n", 0), 0u) << here.out;
  Result info = fixhost("info", "", "FIXMETADIR=");
  EXPECT_NE(info.out.find("metadata  .\nlevels    FIX44\n"), std::string::npos) << info.out;
}

TEST_F(FixhostTest, DiagnosticBuildSaysWhereItsTraceGoes) {
  fs::path metadata = dir_ / "meta";
  fs::copy(fs::path(CORVALE_BUILD_MTX_DIR), metadata);
  const std::string args = "parse --diagnostic --metadata " + quoted(metadata);
  // Without FIXTRACEFILE the trace goes beside the metadata.
  Result run = fixhost(args, kHeartbeat + "\n", "env -u FIXTRACEFILE");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err,
            "fixhost: the diagnostic build traces to " + (metadata / "Parser.trc").string() + "\n");
  EXPECT_NE(readFile(metadata / "Parser.trc").find("Starting trace"), std::string::npos);
  // FIXTRACEFILE wins, and is named.
  Result named = fixhost(args, kHeartbeat + "\n");
  EXPECT_EQ(named.err,
            "fixhost: the diagnostic build traces to " + (dir_ / "trace").string() + "\n");
  EXPECT_NE(readFile(dir_ / "trace").find("Starting trace"), std::string::npos);
  // The production build writes no trace and says nothing.
  EXPECT_EQ(fixhost("parse", kHeartbeat + "\n", "env -u FIXTRACEFILE").err, "");
}

}  // namespace

// Messages written to hurt the plug-in: embedded messages nested without end, BeginStrings that
// would name other files, levels without metadata in long messages, and management texts that
// cannot be converted. Each must fail or pass cleanly, read no file it should not, and log at
// most once per message.
#include <gtest/gtest.h>

#include <filesystem>

#include "codec_support.h"
#include "corvale.h"
#include "metadata.h"
#include "tests/support/files.h"

namespace codec_test {
namespace {

namespace fs = std::filesystem;

class HostileTest : public FixtureTest {
 protected:
  void SetUp() override {
    FixtureTest::SetUp();
    broker::setLogToStderr(false);
    broker::clearLog();
  }

  // The log events with the plug-in's "unable to open" number.
  static std::vector<broker::LogEvent> missLog() {
    std::vector<broker::LogEvent> events;
    for (const broker::LogEvent& e : broker::logEvents())
      if (e.number == 0x8FFF0001) events.push_back(e);
    return events;
  }
};

// The SecureData field of the FIXTEST level is an embedded message: its data holds items again.
// Each level wraps the one inside it as SecureDataLen and SecureData; the innermost holds 58=z.
std::string nestedData(int depth) {
  std::string data = "58=z|";
  for (int i = 0; i < depth; ++i) data = "90=" + std::to_string(data.size()) + "|91=" + data + "|";
  return data;
}
std::string nested(int depth) {
  return "8=FIX.TEST|35=D|" + nestedData(depth);
}

TEST_P(HostileTest, EmbeddedMessagesNestToThreeLevels) {
  broker::Parser parser(*plugin_, "FIX");
  broker::Message parsed = parser.parse(withCheckSum(soh(nested(3))));
  EXPECT_EQ(dumpTree(parsed.body()),
            "BeginString=FIX.TEST\nMsgType=D\nSecureDataLen=24\nSecureDataLen=14\n"
            "SecureDataLen=5\nText=z\n");

  // One level more, and a 10,000-level message of some 150 KB (which once exhausted the stack
  // and gigabytes of memory): the fourth level fails with its depth and its offset in the
  // data around it, counted as every parse error.
  for (int depth : {4, 10000}) {
    SCOPED_TRACE(depth);
    // The fourth level's data follows "90=<its length>|91=" in the third's.
    const std::string offset =
        std::to_string(7 + std::to_string(nestedData(depth - 4).size()).size());
    const int32_t invalidBefore = invalidMsgCount.load();
    broker::Message deep = parser.parse(withCheckSum(soh(nested(depth))));
    try {
      deep.complete();
      ADD_FAILURE() << "parsed without error";
    } catch (const broker::Error& e) {
      EXPECT_EQ(e.number, 0xCFFF0023u) << e.describe();
      EXPECT_EQ(e.function, "processRawData");
      EXPECT_EQ(e.inserts, (std::vector<std::string>{"4", offset}));
      EXPECT_EQ(e.traceText, "Embedded message at depth (4) at offset (" + offset +
                                 ") is nested deeper than 3 levels");
    }
    if (countersVisible()) {
      EXPECT_EQ(invalidMsgCount.load() - invalidBefore, 1);
    }
  }
  broker::Message next = parser.parse(withCheckSum(soh("8=FIX.TEST|35=D|58=ok|")));
  EXPECT_EQ(dumpTree(next.body()), "BeginString=FIX.TEST\nMsgType=D\nText=ok\n");
}

// A BeginString names the metadata file. One with a path separator must not choose a file
// anywhere in the metadata folder's tree, and an empty level names none: a real metadata file
// waits at each path such a level would lead to, and reading it would give the items their names.
// Any other level is a file name as its code page 437 bytes stand, blanks, "+" and bytes beyond
// ASCII included, and such a file is read.
TEST_P(HostileTest, OnlyALevelThatWouldLeaveTheFolderOrIsEmptyOpensNoFile) {
  const struct {
    std::string beginString;
    std::string level;    // the level the log names
    std::string file;     // where the level leads, below the metadata folder
    const char* refusal;  // null: the file is read
  } cases[] = {
      {"a/b/c", "a/b/c", "a/b/c.mtx", "a path separator"},
      {"sub/FIX.TEST", "sub/FIXTEST", "sub/FIXTEST.mtx", "a path separator"},
      {"FIX\\TEST", "FIX\\TEST", "FIX\\TEST.mtx", "a path separator"},
      {"", "", ".mtx", "empty"},
      {"...", "", ".mtx", "empty"},  // the dots go, and nothing is left
      {"FIX TEST", "FIX TEST", "FIX TEST.mtx", nullptr},
      {"FIX+TEST", "FIX+TEST", "FIX+TEST.mtx", nullptr},
      {"FIX.\x82T", "FIX\x82T", "FIX\x82T.mtx", nullptr},  // e acute in code page 437
  };
  const std::string fixture = dir_.path() + "/FIXTEST.mtx";
  broker::Parser parser(*plugin_, "FIX");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    const fs::path planted = fs::path(dir_.path()) / c.file;
    fs::create_directories(planted.parent_path());
    fs::copy_file(fixture, planted, fs::copy_options::overwrite_existing);
    broker::clearLog();
    broker::Message parsed =
        parser.parse(withCheckSum(soh("8=" + c.beginString + "|35=D|55=X|58=y|")));
    const std::string body = dumpTree(parsed.body());
    const std::vector<broker::LogEvent> events = missLog();
    if (c.refusal == nullptr) {
      EXPECT_NE(body.find("\nMsgType=D\nSymbol=X\nText=y\n"), std::string::npos) << body;
      EXPECT_TRUE(events.empty());
      continue;
    }
    EXPECT_EQ(body, "FX8=" + c.beginString + "\nFX35=D\nFX55=X\nFX58=y\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].traceText, "FIX level - " + c.level + " - is not a metadata file name (" +
                                       c.refusal + "): no metadata file is opened\n");
  }
}

// The level ends at a zero inside BeginString, as the written BeginString does: the parse and
// the write of such a message use the same metadata.
TEST_P(HostileTest, ZeroInsideBeginStringEndsTheLevel) {
  using namespace std::string_literals;
  broker::Parser parser(*plugin_, "FIX");
  broker::Message parsed = parser.parse(withCheckSum(soh("8=FIX.TEST\0X|35=D|58=ok|"s)));
  EXPECT_EQ(dumpTree(parsed.body()), "BeginString=FIX.TEST^@X\nMsgType=D\nText=ok\n");
  EXPECT_TRUE(missLog().empty());
  EXPECT_EQ(parser.write(parsed), withCheckSum(soh("8=FIX.TEST|9=11|35=D|58=ok|")));
}

// A level without a metadata file is asked for once per message, whatever its length, and the
// next message asks again (the file may have arrived).
TEST_P(HostileTest, LevelWithoutMetadataIsTriedOncePerMessage) {
  broker::Parser parser(*plugin_, "FIX");
  std::string items;
  for (int i = 0; i < 20000; ++i) items += "58=x|";
  for (const std::string& body : {std::string("35=0|58=a|58=b|58=c|58=d|58=e|58=f|58=g|"), items}) {
    broker::clearLog();
    for (int message = 1; message <= 2; ++message) {
      broker::Message parsed = parser.parse(withCheckSum(soh("8=FIX.3.9|" + body)));
      parsed.complete();
      EXPECT_EQ(missLog().size(), static_cast<size_t>(message));
    }
  }
  // Once the file is there, the next message of the level reads it.
  fs::copy_file(dir_.path() + "/FIXTEST.mtx", dir_.path() + "/FIX39.mtx");
  broker::clearLog();
  broker::Message parsed = parser.parse(withCheckSum(soh("8=FIX.3.9|35=0|58=a|")));
  EXPECT_EQ(dumpTree(parsed.body()), "BeginString=FIX.3.9\nMsgType=0\nText=a\n");
  EXPECT_TRUE(missLog().empty());
}

// A management text is never counted or failed: one that cannot be converted from its code page
// runs nothing and gets the empty reply, as a text too short to hold a command does.
TEST_P(HostileTest, ManagementTextThatCannotBeConvertedGetsTheEmptyReply) {
  const struct {
    const char* what;
    std::string text;
    int ccsid;
    bool replied;
  } cases[] = {
      {"a code page the broker does not know", "00000000STATS   ", 99999, false},
      {"UTF-8 with multi-byte characters", "00000000STATS   \xC3\xA9\xC3\xA9", 1208, false},
      {"the same command in code page 437", "00000000STATS   ", 437, true},
  };
  broker::Parser parser(*plugin_, "FIX");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t invalidBefore = invalidMsgCount.load();
    const int32_t messagesBefore = inMessageCount.load();
    broker::Message reply = parser.parse(c.text, {.messageSet = "SYSTMGMT", .ccsid = c.ccsid});
    EXPECT_EQ(reply.parsedLength(), static_cast<int>(c.text.size()));
    EXPECT_EQ(dumpTree(reply.body()).empty(), !c.replied);
    if (countersVisible()) {
      EXPECT_EQ(invalidMsgCount.load(), invalidBefore);
      EXPECT_EQ(inMessageCount.load(), messagesBefore);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileTest, testing::ValuesIn(kEveryKind), KindName());

}  // namespace
}  // namespace codec_test

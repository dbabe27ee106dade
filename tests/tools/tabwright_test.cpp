// tabwright: usage, console errors and exit codes, the report, and the metadata file it writes.
#include <string>
#include <vector>

#include "mtx/mtx.h"
#include "tabwright.h"
#include "tooltest.h"

namespace {

using corvale_test::readFile;
using corvale_test::writeFile;
using tooltest::ToolRun;
namespace fs = std::filesystem;

// Runs tabwright::run in process under the program name tabwright.
ToolRun tabwright(const std::vector<std::string>& args) {
  return tooltest::runTool(tabwright::run, "tabwright", args);
}

const char kUsage[] =
    "\nTabwright V1.00\n"
    "\nCommand usage is:\n\n"
    "  tabwright Fix-definitions-file Repeating-definitions-file Fix-metadata-file\n\n"
    "A report file is printed with with the name of\n"
    "the fix definitions file and an extension of msg\n"
    "The file extension should be omitted from the metadata file name.  An extension of \"mtx\" "
    "will be appended.\n";

using Tabwright = tooltest::ScratchDir;

// Fewer than three arguments, or a question mark in any of its three spellings as the first of
// three, give exit code 1 and the usage text.
TEST_F(Tabwright, UsageForQuestionMarksAndTooFewArguments) {
  const std::vector<std::vector<std::string>> calls = {
      {}, {"a.def"}, {"a.def", "a.rep"}, {"?", "b", "c"}, {"/?", "b", "c"}, {"-?", "b", "c"},
  };
  for (const auto& args : calls) {
    const ToolRun run = tabwright(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.console, kUsage);
  }
  // Nothing at all is written, not even a report, when only usage is printed.
  EXPECT_TRUE(fs::is_empty("."));
}

TEST_F(Tabwright, FilesThatCannotBeOpened) {
  writeFile("good.def", "35,MsgType,STRING,16\n");
  writeFile("good.rep", "");
  writeFile("blocked.def", "35,MsgType,STRING,16\n");
  fs::create_directory("blocked.msg");  // the report's name is taken by a folder
  struct Row {
    std::vector<std::string> args;
    int exitCode;
    const char* console;
  } rows[] = {
      {{"none.def", "good.rep", "out"}, 100, "Unable to open input file - none.def\n"},
      {{"good.def", "none.rep", "out"},
       101,
       "Unable to open repeating definitions file - none.rep\n"},
      {{"blocked.def", "good.rep", "out"}, 102, "Unable to open message file - blocked.msg\n"},
  };
  // The checks run in order: definitions file (100), repeating definitions file (101), then the
  // report (102). good.msg must not exist afterwards, which shows the report is not created before
  // the repeating file opens.
  for (const Row& row : rows) {
    const ToolRun run = tabwright(row.args);
    EXPECT_EQ(run.exitCode, row.exitCode);
    EXPECT_EQ(run.console, row.console);
  }
  EXPECT_FALSE(fs::exists("none.msg"));
  EXPECT_FALSE(fs::exists("good.msg"));
  // No metadata file is written after any of these failures.
  EXPECT_FALSE(fs::exists("out.mtx"));
}

TEST_F(Tabwright, ReportCountsLinesAndNamesEachEntry) {
  // Six lines: a comment, three entries that are kept, a blank line and one invalid line. The
  // totals count 6 processed, 2 comments (the * line and the blank one) and 1 invalid, while Input
  // lines read 3 counts the entries written.
  writeFile("fix42.def",
            "* FIX 4.2 fields\n"
            "35,MsgType,STRING,16\n"
            "\n"
            "12345,FiveDigitTag,INT,0\n"
            "49,SenderCompID,STRING\n"  // two commas: invalid
            "96,RawData,DATA,0,0,95\n");
  // The comment line in the repeating file is not added to the comment total, which comes from the
  // definitions file alone; both definition lines are counted.
  writeFile("fix42.rep", "D,78,79,Allocs,80\n* comment\nAE,552,54,Sides,37\n");
  const ToolRun run = tabwright({"fix42.def", "fix42.rep", "FIX42"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.console, "");
  // Entry lines show each tag in four columns, so 12345 appears as 1234. The metadata file still
  // keeps all five digits, as findTagByNumber shows below.
  EXPECT_EQ(readFile("fix42.msg"),
            "Processing file fix42.def\n"
            "Processing file fix42.rep\n"
            "Writing meta data file FIX42.mtx\n"
            "  35 MsgType\n"
            "1234 FiveDigitTag\n"
            "  96 RawData\n"
            "Input lines read     3  file fix42.def\n"
            "\nTotal lines processed in metadata definitions file 6\n"
            "Total comment lines skipped 2\n"
            "Total invalid lines skipped 1\n"
            "Total repeating item lines processed 2\n");
  std::string reason;
  auto image = mtx::MetadataImage::fromFile("FIX42.mtx", &reason);
  ASSERT_NE(image, nullptr) << reason;
  // maxVars 3 is the three valid entries. Each lookup returns 1: 12345 is second among 35, 12345
  // and 96, and AE is the second repeat line, counting from zero.
  EXPECT_EQ(image->maxVars(), 3);
  EXPECT_EQ(image->repeatCount(), 2);
  EXPECT_EQ(mtx::findTagByNumber(*image, u"12345"), 1);
  EXPECT_EQ(mtx::findRepeatDefinition(*image, "AE", u"552", u"54"), 1);
}

TEST_F(Tabwright, OnlyCommentsWritesNoMetadataFile) {
  // Four lines, all counted as comments: a * line, an empty line, a line of only blanks and a tab,
  // and a valid entry behind a *.
  writeFile("c.def", "* one\n\n   \t\n*35,MsgType,STRING,16\n");
  writeFile("c.rep", "D,78,79,Allocs,80\n");
  const ToolRun run = tabwright({"c.def", "c.rep", "c"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(readFile("c.msg"),
            "Processing file c.def\n"
            "Processing file c.rep\n"
            "\nTotal lines processed in metadata definitions file 4\n"
            "Total comment lines skipped 4\n"
            "Total invalid lines skipped 0\n"
            "Total repeating item lines processed 1\n");
  // With no entries there is no Writing meta data file line, no Input lines read line and no
  // metadata file, though the repeat line is still counted.
  EXPECT_FALSE(fs::exists("c.mtx"));
}

TEST_F(Tabwright, LongLinesAreReadWhole) {
  // A group with 1,000 items: one line of about 6,000 characters, one entry.
  std::string items;
  for (int i = 0; i < 1000; ++i) items += "," + std::to_string(10000 + i);
  // A 3,000-character comment and a repeat line of about 6,000 characters must each count as one
  // line, not be split into several.
  writeFile("long.def", "*" + std::string(3000, 'x') + "\n35,MsgType,STRING,16\n");
  writeFile("long.rep", "D,78,79,Allocs" + items + "\n");
  EXPECT_EQ(tabwright({"long.def", "long.rep", "long"}).exitCode, 0);
  const std::string report = readFile("long.msg");
  EXPECT_NE(report.find("Total lines processed in metadata definitions file 2\n"
                        "Total comment lines skipped 1\n"
                        "Total invalid lines skipped 0\n"
                        "Total repeating item lines processed 1\n"),
            std::string::npos)
      << report;
  std::string reason;
  auto image = mtx::MetadataImage::fromFile("long.mtx", &reason);
  ASSERT_NE(image, nullptr) << reason;
  ASSERT_EQ(image->repeatCount(), 1);
  const char16_t* item = image->allowedItems(0);
  int count = 0;
  // allowedItems returns the items as consecutive NUL-terminated UTF-16 strings ended by an empty
  // one. Each step skips a string and its terminator, so the count reaches 1,000 only if every
  // item was kept.
  for (; *item != 0; item += std::char_traits<char16_t>::length(item) + 1) ++count;
  EXPECT_EQ(count, 1000);
}

TEST_F(Tabwright, MetadataFileThatCannotBeCreatedIsReportedOnly) {
  writeFile("m.def", "35,MsgType,STRING,16\n");
  writeFile("m.rep", "");
  // The folder missing does not exist, so missing/out.mtx cannot be created. This is noted in the
  // report only: exit code 0, an empty console, and the totals still written.
  const ToolRun run = tabwright({"m.def", "m.rep", "missing/out"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.console, "");
  EXPECT_EQ(readFile("m.msg"),
            "Processing file m.def\n"
            "Processing file m.rep\n"
            "Unable to open meta data file - missing/out.mtx\n"
            "Input lines read     1  file m.def\n"
            "\nTotal lines processed in metadata definitions file 1\n"
            "Total comment lines skipped 0\n"
            "Total invalid lines skipped 0\n"
            "Total repeating item lines processed 0\n");
}

TEST_F(Tabwright, MetadataNameGetsMtxOnlyWithoutADot) {
  writeFile("n.def", "35,MsgType,STRING,16\n");
  writeFile("n.rep", "");
  fs::create_directories("out");
  fs::create_directories("my.dir");
  // out/FIX42 gets .mtx, and FIX42.dat is kept as given. my.dir/FIX42 is also kept as given,
  // because a dot anywhere in the path, even in a folder name, stops .mtx being added.
  const std::pair<const char*, const char*> rows[] = {
      {"out/FIX42", "out/FIX42.mtx"}, {"FIX42.dat", "FIX42.dat"}, {"my.dir/FIX42", "my.dir/FIX42"}};
  for (const auto& [argument, written] : rows) {
    EXPECT_EQ(tabwright({"n.def", "n.rep", argument}).exitCode, 0);
    EXPECT_TRUE(fs::exists(written)) << argument;
  }
  // The same definitions under different names give files of equal size.
  EXPECT_EQ(fs::file_size("out/FIX42.mtx"), fs::file_size("FIX42.dat"));
}

TEST_F(Tabwright, ReportIsNamedAfterTheDefinitionsPathUpToItsFirstDot) {
  fs::create_directories("defs");
  fs::create_directories("v1.0/defs");
  writeFile("defs/fix42.txt", "35,MsgType,STRING,16\n");
  writeFile("v1.0/defs/fix42.txt", "35,MsgType,STRING,16\n");
  writeFile("r.rep", "");
  // The report is the definitions path up to its first dot plus .msg. defs/fix42.txt gives
  // defs/fix42.msg, and v1.0/defs/fix42.txt gives v1.msg because its first dot is in the folder
  // v1.0.
  EXPECT_EQ(tabwright({"defs/fix42.txt", "r.rep", "a.mtx"}).exitCode, 0);
  EXPECT_TRUE(fs::exists("defs/fix42.msg"));
  EXPECT_EQ(tabwright({"v1.0/defs/fix42.txt", "r.rep", "b.mtx"}).exitCode, 0);
  EXPECT_TRUE(fs::exists("v1.msg"));
}

TEST_F(Tabwright, MessageTypeOverSevenCharactersStopsTheMetadataFile) {
  writeFile("t.def", "35,MsgType,STRING,16\n");
  // The second line's message type has eight characters; line numbers count from 1 within the
  // repeating file.
  writeFile("t.rep", "D,78,79,Allocs,80\nABCDEFGH,78,79,Allocs,80\n");
  const ToolRun run = tabwright({"t.def", "t.rep", "t"});
  // Exit code 103. The report names the line and the reason, no metadata file is written, and only
  // the accepted repeat line is counted in the totals.
  EXPECT_EQ(run.exitCode, 103);
  EXPECT_EQ(readFile("t.msg"),
            "Processing file t.def\n"
            "Processing file t.rep\n"
            "Repeating definitions line 2 rejected: message type ABCDEFGH is longer than 7 "
            "characters\n"
            "Meta data file not written - t.mtx\n"
            "Input lines read     1  file t.def\n"
            "\nTotal lines processed in metadata definitions file 1\n"
            "Total comment lines skipped 0\n"
            "Total invalid lines skipped 0\n"
            "Total repeating item lines processed 1\n");
  EXPECT_FALSE(fs::exists("t.mtx"));
}

}  // namespace

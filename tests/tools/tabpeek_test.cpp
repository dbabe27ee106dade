// tabpeek: usage, console errors and exit codes, and the exact report of small files.
#include <string>
#include <vector>

#include "mtx/mtxwriter.h"
#include "tabpeek.h"
#include "tabwright.h"
#include "tooltest.h"

namespace {

using corvale_test::readFile;
using corvale_test::writeFile;
using tooltest::ToolRun;
namespace fs = std::filesystem;

// Runs tabpeek::run in process under the program name tabpeek; the tests compare the returned exit
// code and console text exactly.
ToolRun tabpeek(const std::vector<std::string>& args) {
  return tooltest::runTool(tabpeek::run, "tabpeek", args);
}

// Compiles a definitions pair with tabwright into <base>.mtx.
void compile(const std::string& base, const std::string& fields, const std::string& repeats) {
  // The definitions go to <base>_def.txt and <base>_rep.txt. Because base has no dot, tabwright
  // appends .mtx to its third argument, which gives the <base>.mtx that tabpeek reads.
  writeFile(base + "_def.txt", fields);
  writeFile(base + "_rep.txt", repeats);
  const ToolRun run =
      tooltest::runTool(tabwright::run, "tabwright", {base + "_def.txt", base + "_rep.txt", base});
  // ASSERT_EQ returns only from this helper, so a caller goes on to its own checks after a failed
  // compile.
  ASSERT_EQ(run.exitCode, 0) << run.console;
}

// Compared byte for byte with the console, so any change to the tool's usage text must be made
// here too.
const char kUsage[] =
    "\nTabpeek V1.00\n"
    "\nCommand usage is:\n\n"
    "  tabpeek mtx-file-name\n\n"
    "A report file is printed with with the name of\n"
    "the metadata file and an extension of msg\n";

const char kRepeatHeading[] =
    "\n\n\nRepeating item definitions\n"
    "\nMsg Cnt 1st  name          Allowed items\n\n";

using Tabpeek = tooltest::ScratchDir;

// No argument and each of the three question-mark spellings lead to the same usage text and exit
// code 1.
TEST_F(Tabpeek, UsageForQuestionMarksAndNoArgument) {
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"?"}, {"/?"}, {"-?"}}) {
    const ToolRun run = tabpeek(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.console, kUsage);
  }
}

TEST_F(Tabpeek, FilesThatCannotBeOpened) {
  writeFile("blocked.mtx", "");
  // A folder holding the report's name makes the report impossible to open while the input still
  // opens.
  fs::create_directory("blocked.msg");
  const ToolRun missing = tabpeek({"none.mtx"});
  // Exit codes follow the order of the checks: 100 when the input cannot be opened and 101 when
  // the report cannot. 102, from the malformed-file test, comes only after both are open, so the
  // empty blocked.mtx gets 101, not 102.
  EXPECT_EQ(missing.exitCode, 100);
  EXPECT_EQ(missing.console, "Unable to open input file - none.mtx\n");
  // Nothing is created when the input is missing, because the report is opened only after the
  // input.
  EXPECT_FALSE(fs::exists("none.msg"));
  const ToolRun blocked = tabpeek({"blocked.mtx"});
  EXPECT_EQ(blocked.exitCode, 101);
  EXPECT_EQ(blocked.console, "Unable to open message file - blocked.msg\n");
}

TEST_F(Tabpeek, PrintsEntriesRepeatsAndHeader) {
  compile("FIX42", "35,MsgType,STRING,16\n96,RawData,DATA,0,0,95\n", "D,78,79,Allocs,80\n");
  const ToolRun run = tabpeek({"FIX42.mtx"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.console, "");
  // Tag numbers are right-aligned in five columns, and flags are printed as two hex bytes (16
  // becomes 0x10). RawLen is filled only for the DATA entry (95). Max vars 2 counts the two
  // entries. Names offset is 80 here and in the odd test, which also has two entries, against 32
  // in the empty file.
  EXPECT_EQ(readFile("FIX42.msg"), std::string("Processing file FIX42.mtx\n"
                                               " Type Format    RawLen   Flags   Name\n\n"
                                               "   35 String           0x10 0x00 MsgType\n"
                                               "   96 Raw           95 0x00 0x00 RawData\n") +
                                       kRepeatHeading +
                                       " D  78   79  Allocs               80 \n"
                                       "\nHeader Length 32\n"
                                       "Version       0\n"
                                       "Max vars      2\n"
                                       "Names offset  80\n"
                                       "Unicode ofs   107\n");
}

TEST_F(Tabpeek, ColumnsCutWidenAndStayEmpty) {
  // 123456 and 1234567 are both too wide for their columns and appear as 12345. The unknown format
  // bogus leaves the Format column blank, and day-of-month appears as Day of Mon. A long message
  // type and group name push the later columns right instead of being cut.
  compile("odd",
          "123456,Odd,bogus,255,1,1234567\n"
          "7,Seven,day-of-month,2\n",
          "AE,552,54,Sides\n"
          "ABCDEFG,1234,5678,AGroupNameLongerThanTwenty,1,,2\n");
  EXPECT_EQ(tabpeek({"odd.mtx"}).exitCode, 0);
  // In the second repeat line only the item 1 reaches the report; nothing after the empty item
  // between the commas is printed. A group with no items ends after its padded name.
  EXPECT_EQ(readFile("odd.msg"), std::string("Processing file odd.mtx\n"
                                             " Type Format    RawLen   Flags   Name\n\n"
                                             "12345            12345 0xff 0x01 Odd\n"
                                             "    7 Day of Mon       0x02 0x00 Seven\n") +
                                     kRepeatHeading +
                                     "AE 552   54  Sides                \n"
                                     "ABCDEFG 1234  5678  AGroupNameLongerThanTwenty 1 \n"
                                     "\nHeader Length 32\n"
                                     "Version       0\n"
                                     "Max vars      2\n"
                                     "Names offset  80\n"
                                     "Unicode ofs   109\n");
}

TEST_F(Tabpeek, EveryAllowedItemIsPrinted) {
  std::string items;
  std::string printed;
  // Each of the 1,000 five-digit items is printed followed by one blank, and the whole row of
  // about 6,000 characters must appear unbroken.
  for (int i = 0; i < 1000; ++i) {
    items += "," + std::to_string(10000 + i);
    printed += std::to_string(10000 + i) + " ";
  }
  compile("many", "1,A,INT,0\n", "D,1,2,G" + items + "\n");
  EXPECT_EQ(tabpeek({"many.mtx"}).exitCode, 0);
  const std::string report = readFile("many.msg");
  EXPECT_NE(report.find("\n D   1    2  G                    " + printed + "\n"),
            std::string::npos);
}

TEST_F(Tabpeek, EmptyFilePrintsHeadingsAndHeader) {
  // Built directly with MetadataWriter because tabwright writes no metadata file when it has no
  // entries, as the tabwright tests show.
  mtx::MetadataWriter none;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(none.build(&bytes, nullptr));
  writeFile("empty.mtx", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(tabpeek({"empty.mtx"}).exitCode, 0);
  // With no entries, Names offset equals the 32-byte header and Max vars is 0.
  EXPECT_EQ(readFile("empty.msg"), std::string("Processing file empty.mtx\n"
                                               " Type Format    RawLen   Flags   Name\n\n") +
                                       kRepeatHeading +
                                       "\nHeader Length 32\n"
                                       "Version       0\n"
                                       "Max vars      0\n"
                                       "Names offset  32\n"
                                       "Unicode ofs   34\n");
}

TEST_F(Tabpeek, MalformedFileIsRejectedWithItsReason) {
  // Ten bytes, shorter than the 32-byte header named in the reason.
  writeFile("short.mtx", std::string(10, '\0'));
  // 38 bytes with a handful of values set, so that the repeat entry count is the check that fails.
  std::string offsets(38, '\0');
  offsets[0] = 32;
  offsets[12] = 32;
  offsets[16] = 34;
  offsets[20] = 38;
  offsets[24] = 5;  // five repeat entries in a file that holds none
  writeFile("count.mtx", offsets);
  const std::pair<const char*, const char*> rows[] = {
      {"short.mtx", "file of 10 bytes is shorter than its 32-byte header"},
      {"count.mtx", "repeat entry count larger than the file holds: 5"},
  };
  // Both rejections give exit code 102. The same line goes to the console and, after the
  // Processing line, to the report, which is therefore opened before the file is checked.
  for (const auto& [file, reason] : rows) {
    const ToolRun run = tabpeek({file});
    EXPECT_EQ(run.exitCode, 102);
    const std::string message =
        std::string("Not a valid metadata file - ") + file + ": " + reason + "\n";
    EXPECT_EQ(run.console, message);
    const std::string report = readFile(fs::path(file).replace_extension(".msg"));
    EXPECT_EQ(report, std::string("Processing file ") + file + "\n" + message);
  }
}

TEST_F(Tabpeek, ArgumentIsCutTo254Characters) {
  fs::create_directory("x.d");
  // 4 + 250 = 254 characters. The IGNORED suffix lies past that limit, so the tool opens the
  // copied file.
  const std::string name = "x.d/" + std::string(250, 'a');
  compile("cut", "1,A,INT,0\n", "");
  fs::copy_file("cut.mtx", name);
  const ToolRun run = tabpeek({name + "IGNORED"});
  EXPECT_EQ(run.exitCode, 0) << run.console;
  // The report is x.msg because the report name ends at the first dot, which here is in the folder
  // x.d. The report still names the whole 254-character input.
  EXPECT_EQ(readFile("x.msg").rfind("Processing file " + name + "\n", 0), 0u);
}

}  // namespace

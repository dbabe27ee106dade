// Trees built through the broker API, without a parse, written by the loaded plug-in (both
// builds) against the small level of data/writer.def.
#include <gtest/gtest.h>

#include <functional>

#include "broker/broker.h"
#include "tests/support/files.h"
#include "tests/support/metadata_lines.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_file.h"
#include "writer_support.h"

namespace writer_test {
namespace {

using broker::Element;

// Each test runs against one plug-in build from pluginBuilds(). SetUp loads it with the fixture
// metadata and makes a parser of class FIX, which most tests write through.
class BuiltTreeTest : public testing::TestWithParam<PluginBuild> {
 protected:
  void SetUp() override {
    plugin_ = loadPlugin(GetParam().path, fixtureMetadata());
    parser_ = std::make_unique<broker::Parser>(*plugin_, "FIX");
  }

  // Messages default to code page 437 with an empty message set; tests that check other code pages
  // pass their own ccsid.
  broker::Message newMessage(int ccsid = 437) {
    return parser_->createMessage({.messageSet = "", .ccsid = ccsid});
  }

  // The error that writing message raises; fails the test when it raises none.
  broker::Error writeError(const broker::Message& message) {
    // When write returns normally, ADD_FAILURE records a failure without stopping the test. A
    // default Error is then returned, so the caller's field checks run and fail too.
    try {
      const std::string written = parser_->write(message);
      ADD_FAILURE() << "written without error: " << written;
    } catch (const broker::Error& e) {
      return e;
    }
    return {};
  }

  // parser_ is declared after plugin_, so it is destroyed before the plug-in it was made from.
  std::unique_ptr<broker::Plugin> plugin_;
  std::unique_ptr<broker::Parser> parser_;
};

TEST_P(BuiltTreeTest, WorkedExampleGetsItsComputedBodyLengthAndChecksum) {
  // Both classes must write the same bytes for this tree.
  for (const char* className : {"FIX", "FIXONLY"}) {
    broker::Parser parser(*plugin_, className);
    broker::Message message = parser.createMessage();
    const Element body = message.body();
    body.addText("BeginString", "FIX.4.2");
    body.addText("BodyLength", "60");  // wrong on purpose: the writer computes its own
    body.addText("MsgType", "D");
    body.addText("SenderCompID", "ABC");
    body.addText("NoAllocs", "2");
    for (const char* account : {"X1", "X2"}) {
      const Element allocs = body.addFolder("Allocs");
      allocs.addText("AllocAccount", account);
      allocs.addText("AllocShares", account[1] == '1' ? "10" : "20");
    }
    body.addText("FX9999", "Z");
    body.addText("Text", "hi");
    // BodyLength 54 counts the bytes from 35=D| through 58=hi|: 5 + 7 + 5 + 6 + 6 + 6 + 6 + 7 + 6
    // = 54. CheckSum 175 is, as FIX defines it, the sum of every byte before 10= modulo 256.
    // FX9999 is written as the bare tag 9999.
    EXPECT_EQ(parser.write(message),
              soh("8=FIX.4.2|9=54|35=D|49=ABC|78=2|79=X1|80=10|79=X2|80=20|9999=Z|58=hi|10=175|"))
        << className;
  }
}

// One row of the value-type table: the elements added after MsgType and the expected text after
// 35=D|.
struct ItemCase {
  const char* what;
  std::function<void(const Element&)> build;  // adds the elements after MsgType
  std::string body;                           // what follows "35=D|", '|' for SOH
};

// Builds bytes from numbers so that a zero byte can sit inside the expected text; a zero written
// inside a string literal would end it when turned into std::string.
std::string bytesOf(std::initializer_list<int> values) {
  std::string bytes;
  for (int v : values) bytes.push_back(static_cast<char>(v));
  return bytes;
}

const std::string kTenThousand(10000, 'x');
const std::string kSeventyThousand(70000, 'y');  // beyond any fixed rendering buffer

// Worked results: 3.0 is written as 3 and 1e20 in full digits, with no exponent. Booleans become Y
// and N, and é becomes the code page 437 byte 0x82. FX055 keeps its leading zero, an empty
// ExecInst folder gives 18= with no value, and BodyLength that does not follow BeginString is
// written as tag 9 like any other item.
const ItemCase kItemCases[] = {
    {"integer", [](const Element& b) { b.addInteger("MsgSeqNum", 42); }, "34=42|"},
    {"negative integer", [](const Element& b) { b.addInteger("MsgSeqNum", -7); }, "34=-7|"},
    {"real with a fraction", [](const Element& b) { b.addReal("Price", 2.5); }, "44=2.5|"},
    {"whole real", [](const Element& b) { b.addReal("Price", 3.0); }, "44=3|"},
    {"negative real", [](const Element& b) { b.addReal("Price", -1.5); }, "44=-1.5|"},
    {"large real", [](const Element& b) { b.addReal("Price", 1e20); }, "44=100000000000000000000|"},
    {"boolean true", [](const Element& b) { b.addBoolean("PossDupFlag", true); }, "43=Y|"},
    {"boolean false", [](const Element& b) { b.addBoolean("PossDupFlag", false); }, "43=N|"},
    {"date",
     [](const Element& b) {
       // Month and day are zero-padded: {2001, 4, 17} gives 20010417.
       b.addDate("TradeDate", {2001, 4, 17});
     },
     "75=20010417|"},
    {"time",
     [](const Element& b) {
       // 7.9 seconds are written as 07: the fraction is dropped, not rounded.
       b.addTime("MDEntryTime", {9, 5, 7.9f});
     },
     "273=09:05:07|"},
    {"timestamp",
     [](const Element& b) {
       // Date and time are joined by a hyphen, with the seconds cut as above.
       b.addTimestamp("SendingTime", {2001, 4, 17, 9, 5, 7.9f});
     },
     "52=20010417-09:05:07|"},
    {"10,000 characters", [](const Element& b) { b.addText("Text", kTenThousand); },
     "58=" + kTenThousand + "|"},
    {"70,000 characters", [](const Element& b) { b.addText("Text", kSeventyThousand); },
     "58=" + kSeventyThousand + "|"},
    {"character outside ASCII", [](const Element& b) { b.addText("Text", u"caf\u00e9"); },
     "58=caf\x82|"},  // code page 437
    {"FX and an undefined tag", [](const Element& b) { b.addText("FX9999", "Z"); }, "9999=Z|"},
    {"FX and a defined tag", [](const Element& b) { b.addText("FX55", "ACME"); }, "55=ACME|"},
    {"FX and a tag with a leading zero", [](const Element& b) { b.addText("FX055", "ACME"); },
     "055=ACME|"},
    {"group folder writes its items only",
     [](const Element& b) {
       b.addText("NoAllocs", "1");
       // Only AllocAccount is written; the Allocs folder itself adds no field.
       b.addFolder("Allocs").addText("AllocAccount", "A");
     },
     "78=1|79=A|"},
    {"byte array with SOH and zero bytes",
     [](const Element& b) {
       b.addInteger("SecureDataLen", 4);
       // The 0x01 byte is the '|' after a in the expected text, and the zero byte comes from
       // bytesOf. All four bytes are written, and the value is cut at neither.
       b.addBytes("SecureData", {'a', 0x01, 0x00, 'b'});
     },
     "90=4|91=a|" + bytesOf({0}) + "b|"},
    {"length field before a byte array carries its real length",
     [](const Element& b) {
       b.addText("SecureDataLen", "99");
       // The 99 given is replaced by 12, the byte count of the array that follows.
       b.addBytes("SecureData", std::vector<uint8_t>(12, 'z'));
     },
     "90=12|91=zzzzzzzzzzzz|"},
    {"length field before characters carries their byte length",
     [](const Element& b) {
       b.addInteger("XmlDataLen", 1);
       // Built with an explicit length of 9 so that the u'\0' unit stays in the value. The length
       // field becomes 9, one byte per unit in code page 437, in place of the 1 given.
       b.addText("XmlData", std::u16string(u"<a>\u0001\u0000</a>", 9));
     },
     "212=9|213=<a>|" + bytesOf({0}) + "</a>|"},
    {"length field not followed by its data keeps its value",
     [](const Element& b) {
       b.addText("SecureDataLen", "99");
       // Text is not SecureData, so 99 stays as given.
       b.addText("Text", "x");
     },
     "90=99|58=x|"},
    {"multiple values as Val children",
     [](const Element& b) {
       const Element exec = b.addFolder("ExecInst");
       // The Val children are joined with single blanks.
       for (const char* v : {"1", "2", "A"}) exec.addText("Val", v);
     },
     "18=1 2 A|"},
    {"multiple values without a Val", [](const Element& b) { b.addFolder("ExecInst"); }, "18=|"},
    // What the parser makes of a value of only white space: one empty Val, written as a blank so
    // that it parses back into one empty Val.
    {"multiple values of one empty Val",
     [](const Element& b) { b.addFolder("ExecInst").addText("Val", ""); }, "18= |"},
    // A value element with children is written as its children joined, without that blank.
    {"multiple values as children of a value element",
     [](const Element& b) {
       const Element exec = b.addText("ExecInst", "ignored");
       // The element's own text, ignored, is dropped in favour of its children.
       for (const char* v : {"1", "2"}) exec.addText("Val", v);
     },
     "18=1 2|"},
    {"a value element with one empty child",
     [](const Element& b) { b.addText("ExecInst", "x").addText("Val", ""); }, "18=|"},
    {"multiple values as one text", [](const Element& b) { b.addText("ExecInst", "1 2"); },
     "18=1 2|"},
    {"items that add up to an embedded field's length value are not wrapped",
     [](const Element& b) {
       b.addText("RawDataLength", "5");
       b.addText("Text", "a");
       // 5 is exactly the length of 58=a|, yet Text and Symbol stay ordinary items; no data field
       // is made from them.
       b.addText("Symbol", "S");
     },
     "95=5|58=a|55=S|"},
    {"BodyLength that does not follow BeginString is an item",
     [](const Element& b) { b.addText("BodyLength", "5"); }, "9=5|"},
};

// A tree without BeginString: the header says FIX.4.2 and MsgType, the first element, is written
// as the first item of the body.
TEST_P(BuiltTreeTest, EveryValueTypeIsWrittenWhole) {
  for (const ItemCase& c : kItemCases) {
    broker::Message message = newMessage();
    // MsgType goes in first, before each case's elements.
    message.body().addText("MsgType", "D");
    c.build(message.body());
    EXPECT_EQ(parser_->write(message), fixMessage("FIX.4.2", "35=D|" + c.body)) << c.what;
  }
}

TEST_P(BuiltTreeTest, HeaderNamesAreRecognisedAsFxNamesToo) {
  broker::Message message = newMessage();
  // FX8 and FX9 act as BeginString and BodyLength. The 1 given is replaced by the computed length,
  // and neither is written as a body item.
  message.body().addText("FX8", "FIX.4.2");
  message.body().addText("FX9", "1");
  message.body().addText("MsgType", "0");
  EXPECT_EQ(parser_->write(message), fixMessage("FIX.4.2", "35=0|"));
}

TEST_P(BuiltTreeTest, EmbeddedMessageFolderBecomesLengthAndDataFields) {
  struct Case {
    const char* className;
    bool lengthElementFirst;  // the tree also holds its own RawDataLength before the folder
    std::string body;
  };
  const Case cases[] = {
      {"FIX", false, "35=B|95=12|96=35=D|55=XYZ||58=hi|"},
      {"FIX", true, "35=B|95=12|96=35=D|55=XYZ||58=hi|"},
      {"FIXONLY", false, "35=B|35=D|55=XYZ|58=hi|"},
  };
  for (const Case& c : cases) {
    broker::Parser parser(*plugin_, c.className);
    broker::Message message = parser.createMessage();
    const Element body = message.body();
    body.addText("MsgType", "B");
    // With its own RawDataLength of 3 before the folder, the output is the same, because 3 is
    // replaced by 12.
    if (c.lengthElementFirst) body.addText("RawDataLength", "3");
    // Under FIX the folder becomes 95=12 and 96= followed by the 12 bytes 35=D|55=XYZ|, so its
    // last SOH is followed by the field's own. FIXONLY writes the folder's items inline, with no
    // length or data field.
    const Element raw = body.addFolder("RawData");
    raw.addText("MsgType", "D");
    raw.addText("Symbol", "XYZ");
    body.addText("Text", "hi");
    EXPECT_EQ(parser.write(message), fixMessage("FIX.4.2", c.body))
        << c.className << (c.lengthElementFirst ? " with a length element" : "");
  }
}

TEST_P(BuiltTreeTest, OutputIsInTheMessageCodePage) {
  // EBCDIC code pages 500 and 1047, Latin-1 819 and UTF-8 1208. The '=' inside the Text value is
  // written unchanged.
  for (int ccsid : {500, 1047, 819, 1208}) {
    broker::Message message = newMessage(ccsid);
    message.body().addText("BeginString", "FIX.4.2");
    message.body().addText("MsgType", "D");
    message.body().addText("Text", u"a=b \u00e9");
    // The same message built from its bytes in that code page: length and sum over those bytes.
    EXPECT_EQ(parser_->write(message), fixMessageIn("FIX.4.2", u"35=D|58=a=b \u00e9|", ccsid))
        << ccsid;
  }
}

// Items of every short length (values are narrowed four and eight units at a time) and of every
// length around the size of a value read in one piece, plain or with one other character first,
// in the middle or last, enough of them to outgrow the first output buffer: BodyLength and
// CheckSum count the bytes as written.
TEST_P(BuiltTreeTest, LongMessageIsCountedAndSummedInEveryCodePage) {
  std::vector<size_t> lengths;
  // Every length from 0 to 17, then a few around 256 and one beyond.
  for (size_t length = 0; length <= 17; ++length) lengths.push_back(length);
  for (size_t length : {250, 254, 255, 256, 257, 600}) lengths.push_back(length);
  for (int ccsid : {437, 500, 1208}) {
    broker::Message message = newMessage(ccsid);
    message.body().addText("BeginString", "FIX.4.2");
    message.body().addText("MsgType", "D");
    std::u16string expected = u"35=D|";
    for (size_t length : lengths) {
      std::vector<std::u16string> values{std::u16string(length, u'v')};
      // For each length above zero, three more values put é first, in the middle and last; length
      // 1 gives three values of a lone é.
      for (size_t at : {size_t{0}, length / 2, length - 1}) {
        // At length 0, length - 1 wraps to the largest size_t, so the loop leaves before any index
        // is used.
        if (length == 0) break;
        values.emplace_back(length, u'w');
        values.back()[at] = u'\u00e9';
      }
      for (const std::u16string& value : values) {
        message.body().addText("Text", value);
        // In 1208 each é takes two bytes, so BodyLength must count bytes, not characters. There
        // are 93 Text fields in all: one for length 0 and four for each of the other 23 lengths.
        expected += u"58=" + value + u"|";
      }
    }
    EXPECT_EQ(parser_->write(message), fixMessageIn("FIX.4.2", expected, ccsid)) << ccsid;
  }
}

TEST_P(BuiltTreeTest, UnknownNameFailsWithTheName) {
  struct Case {
    std::function<void(const Element&)> build;
    const char* name;
  };
  // A bare FX, FX followed by a non-digit, FX with seven digits and an unknown name inside a group
  // folder all fail the same way.
  const Case cases[] = {
      {[](const Element& b) { b.addText("NotAField", "x"); }, "NotAField"},
      {[](const Element& b) { b.addText("FX", "x"); }, "FX"},
      {[](const Element& b) { b.addText("FX12a", "x"); }, "FX12a"},
      {[](const Element& b) { b.addText("FX1234567", "x"); }, "FX1234567"},  // no tag has 7 digits
      {[](const Element& b) { b.addFolder("Allocs").addText("Nope", "x"); }, "Nope"},
  };
  for (const Case& c : cases) {
    broker::Message message = newMessage();
    message.body().addText("MsgType", "D");
    c.build(message.body());
    const broker::Error e = writeError(message);
    // Every case raises 0xCFFF0015 from createOutput, with the offending name as the only insert.
    EXPECT_EQ(e.number, 0xCFFF0015u) << c.name;
    EXPECT_EQ(e.type, 3);
    EXPECT_EQ(e.sourceFile, "fixsub");
    EXPECT_EQ(e.function, "createOutput");
    EXPECT_EQ(e.messageSource, u"fixerr");
    EXPECT_EQ(e.traceText, std::string("Unrecognized data name in parse tree - ") + c.name + "\n");
    EXPECT_EQ(e.inserts, std::vector<std::string>{c.name});
  }
}

// A character the output code page has no byte for fails the message, naming the character,
// the field and the code page, instead of being written as a substitute byte.
TEST_P(BuiltTreeTest, CharacterTheCodePageCannotHoldFailsTheWrite) {
  struct Case {
    int ccsid;
    std::function<void(const Element&)> build;
    const char* character;
    const char* field;
  };
  // Each case adds the failing field before MsgType. ExecInst is named, not its Val child. U+1F600
  // is reported as one code point though it takes two UTF-16 units. A lone U+D800 fails even in
  // 1208, and BeginString is checked like any other field.
  const Case cases[] = {
      {1252, [](const Element& b) { b.addText("Text", u"5 \u20ac"); }, "U+20AC", "Text"},
      {437, [](const Element& b) { b.addText("Text", u"5 \u20ac"); }, "U+20AC", "Text"},
      {819, [](const Element& b) { b.addFolder("ExecInst").addText("Val", u"\u20ac"); }, "U+20AC",
       "ExecInst"},
      {1252, [](const Element& b) { b.addText("Text", u"a\U0001F600"); }, "U+1F600", "Text"},
      {1208, [](const Element& b) { b.addText("Text", std::u16string(1, u'\xD800')); }, "U+D800",
       "Text"},
      {1252, [](const Element& b) { b.addText("BeginString", u"FIX.4.2\u20ac"); }, "U+20AC",
       "BeginString"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " in " + std::to_string(c.ccsid));
    broker::Message message = newMessage(c.ccsid);
    c.build(message.body());
    message.body().addText("MsgType", "D");
    const broker::Error e = writeError(message);
    EXPECT_EQ(e.number, 0xCFFF0025u);
    EXPECT_EQ(e.function, "createOutput");
    EXPECT_EQ(e.traceText, std::string("Character ") + c.character + " in field " + c.field +
                               " cannot be written in code page " + std::to_string(c.ccsid) + "\n");
    EXPECT_EQ(e.inserts, (std::vector<std::string>{c.character, c.field, std::to_string(c.ccsid)}));
  }
  // A code page that holds the character writes it.
  broker::Message message = newMessage(5348);
  // Code page 5348 writes the euro sign that the 1252 and 437 cases above reject.
  message.body().addText("MsgType", "D");
  message.body().addText("Text", u"5 \u20ac");
  EXPECT_EQ(parser_->write(message), fixMessageIn("FIX.4.2", u"35=D|58=5 \u20ac|", 5348));
}

TEST_P(BuiltTreeTest, LongUnknownNameIsCutInTheInsert) {
  broker::Message message = newMessage();
  // The unknown name has 600 characters; the insert holds only its first 255.
  message.body().addText(std::string(600, 'N'), "x");
  EXPECT_EQ(writeError(message).inserts, std::vector<std::string>{std::string(255, 'N')});
}

TEST_P(BuiltTreeTest, LevelWithoutMetadataFails) {
  broker::Message message = newMessage();
  // FIX.9.9 becomes level FIX99 with its dots dropped, and no metadata is found for it. The error
  // comes from createOutputMessage with 0xCFFF0016.
  message.body().addText("BeginString", "FIX.9.9");
  message.body().addText("MsgType", "D");
  const broker::Error e = writeError(message);
  EXPECT_EQ(e.number, 0xCFFF0016u);
  EXPECT_EQ(e.function, "createOutputMessage");
  EXPECT_EQ(e.traceText, "No metadata found for this fix level - FIX99\n");
  EXPECT_EQ(e.inserts, std::vector<std::string>{"FIX99"});
}

TEST_P(BuiltTreeTest, ParserWritesAgainAfterAFailedWrite) {
  broker::Message bad = newMessage();
  bad.body().addText("Nope", "x");
  // The failed write's error is not checked here; only the later write matters.
  writeError(bad);
  broker::Message good = newMessage();
  good.body().addText("MsgType", "0");
  // The same parser writes a normal message after the failure.
  EXPECT_EQ(parser_->write(good), fixMessage("FIX.4.2", "35=0|"));
}

INSTANTIATE_TEST_SUITE_P(Builds, BuiltTreeTest, testing::ValuesIn(pluginBuilds()),
                         PluginBuildName());

// A level's file replaced and flushed: the names of the next write take their tags from the new
// file, whatever the writes before it looked up in the old one.
class FlushedLevelTest : public testing::TestWithParam<PluginBuild> {};

TEST_P(FlushedLevelTest, NamesTakeTheirTagsFromTheFileLoadedAfterTheFlush) {
  const corvale_test::TempDir metadata;
  // fields is taken by value, so the three header lines are added to this copy only. Each install
  // overwrites FIX42.mtx in the temp folder.
  auto install = [&](std::vector<std::string> fields) {
    for (const char* line :
         {"8,BeginString,STRING,0", "9,BodyLength,INT,0", "35,MsgType,STRING,16"})
      fields.emplace_back(line);
    ASSERT_TRUE(corvale_test::writeFile(metadata.file("FIX42.mtx"),
                                        corvale_test::compileMetadata(fields, {})));
  };
  install({"58,Text,STRING,0"});
  // The plug-in reads its metadata from the temp folder rather than from the fixture.
  auto plugin = loadPlugin(GetParam().path, metadata.path());
  broker::Parser parser(*plugin, "FIX");
  auto write = [&] {
    broker::Message message = parser.createMessage();
    message.body().addText("BeginString", "FIX.4.2");
    message.body().addText("MsgType", "D");
    message.body().addText("Text", "hi");
    return parser.write(message);
  };
  // Before the flush, Text is tag 58.
  EXPECT_EQ(write(), fixMessage("FIX.4.2", "35=D|58=hi|"));
  // Another field where Text was, and Text with another tag after it.
  install({"58,Note,STRING,0", "1058,Text,STRING,0"});
  // Parsing and completing this message in message set SYSTMGMT comes before the next write. That
  // write takes Text's tag from the new file: 1058, while 58 now belongs to Note.
  parser.parse("00000000FLUSH   FIX42   ", {.messageSet = "SYSTMGMT", .ccsid = 437}).complete();
  EXPECT_EQ(write(), fixMessage("FIX.4.2", "35=D|1058=hi|"));
}

INSTANTIATE_TEST_SUITE_P(Builds, FlushedLevelTest, testing::ValuesIn(pluginBuilds()),
                         PluginBuildName());

// The diagnostic build traces the writer's steps when its switches are on.
TEST(WriterTrace, DiagnosticBuildTracesTheWrite) {
  const corvale_test::TraceFile trace;
  // Only the diagnostic build is loaded here, and it is given the trace file's path.
  auto plugin = loadPlugin(CORVALE_PLUGIN_DIAGNOSTIC, fixtureMetadata(), trace.path());
  {
    broker::Parser parser(*plugin, "FIX");
    broker::Message message = parser.createMessage();
    message.body().addText("MsgType", "D");
    message.body().addText("Text", "hi");
    parser.write(message);
  }
  const std::string text = trace.contents();
  // The offset 11 in the expected trace equals the 5 bytes of 35=D| plus the 6 of 58=hi|.
  for (const char* line : {"PLUGIN: -> createOutputMessage()", "PLUGIN: -> createHeader()",
                           "PLUGIN: -> calcOutputSize()", "PLUGIN: -> createOutput()",
                           "Data appended for element Text next offset 11 remaining",
                           "PLUGIN: <- createOutputMessage() length="})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace writer_test

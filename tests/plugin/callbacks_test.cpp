// The parse and write callbacks and the ParserContext lifecycle, driven through the stand-in
// broker with the plug-in's modules linked into the test, so that the context and the counters
// can be inspected.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "plugin/corvale.h"
#include "plugin/fixsub.h"
#include "plugin/parsubs.h"
#include "plugin_test_support.h"
#include "tests/support/fix_messages.h"
#include "tests/support/trace_file.h"

namespace {

using corvale_test::soh;
using corvale_test::TraceFile;
using corvale_test::withCheckSum;
using corvale_test::withCheckSumIn;

class BUILD_SUITE(CallbacksTest) : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("FIXMETADIR", CORVALE_BUILD_MTX_DIR, 1);
    plugin_ = std::make_unique<broker::Plugin>(&bipGetParserFactory);
    parser_ = std::make_unique<broker::Parser>(*plugin_, "FIX");
  }
  // The broker's opaque context is the plug-in's ParserContext; the cast is right only for parsers
  // made from this plug-in.
  ParserContext* context() const { return static_cast<ParserContext*>(parser_->context()); }

  TraceFile trace_;
  std::unique_ptr<broker::Plugin> plugin_;
  std::unique_ptr<broker::Parser> parser_;
};

// A Heartbeat of FIX.4.2: the message up to its trailer, and the whole message.
const std::string kHeartbeatText = soh("8=FIX.4.2|9=5|35=0|");
// withCheckSum adds the trailer. The tests expect iSize to be the whole length less
// kTrailerLength, so the context's size leaves the trailer out.
const std::string kHeartbeat = withCheckSum(kHeartbeatText);

// Both class names, FIX and FIXONLY, give the same table, and every entry is the plug-in's own
// function, so the broker calls the plug-in directly.
TEST_F(BUILD_SUITE(CallbacksTest), TableOfTheInProcessEntry) {
  const CpiFunctionTable* table = plugin_->functionTable("FIX");
  ASSERT_EQ(table, &parserFunctionTable);
  EXPECT_EQ(plugin_->functionTable("FIXONLY"), table);
  EXPECT_EQ(table->cpiCreateContext, &cpiCreateContext);
  EXPECT_EQ(table->cpiDeleteContext, &cpiDeleteContext);
  EXPECT_EQ(table->cpiParseBuffer, &cpiParseBuffer);
  EXPECT_EQ(table->cpiParseFirstChild, &cpiParseFirstChild);
  EXPECT_EQ(table->cpiParseLastChild, &cpiParseLastChild);
  EXPECT_EQ(table->cpiParseLeftSibling, &cpiParseLeftSibling);
  EXPECT_EQ(table->cpiParseRightSibling, &cpiParseRightSibling);
  EXPECT_EQ(table->cpiWriteBuffer, &cpiWriteBuffer);
  EXPECT_EQ(table->cpiAlwaysTrue, &alwaysTrue);
}

TEST_F(BUILD_SUITE(CallbacksTest), NewContextIsEmptyAndCounted) {
  // The fixture's parser made the only context so far.
  EXPECT_EQ(contextCount.load(), 1);
  ParserContext* c = context();
  EXPECT_EQ(c->iMsgType, kMsgTypeNew);
  EXPECT_EQ(c->iText, nullptr);
  EXPECT_EQ(c->iSize, 0);
  EXPECT_EQ(c->iRepeat, nullptr);
  EXPECT_EQ(c->iRootElement, nullptr);
  EXPECT_STREQ(c->iMessageSet, "");
}

// parsedLength covers the whole message, trailer included. With no properties the code page is
// 437, class FIX sets iNotFixOnly, and BeginString FIX.4.2 becomes the level FIX42. The parse
// leaves the cursor on the first character at index 0, with the root as the current element.
TEST_F(BUILD_SUITE(CallbacksTest), FixMessageIsFramedCountedAndTimed) {
  const int n = static_cast<int>(kHeartbeat.size());
  broker::Message message = parser_->parse(kHeartbeat);
  ParserContext* c = context();
  EXPECT_EQ(message.parsedLength(), n);
  EXPECT_EQ(c->iSize, n - kTrailerLength);
  EXPECT_EQ(c->iMsgType, kMsgTypeFix);
  EXPECT_EQ(c->iCodePage, 437);
  EXPECT_EQ(c->iNotFixOnly, 1);
  EXPECT_STREQ(c->iRootName, "FIX");
  EXPECT_STREQ(c->iFixLevel, "FIX42");
  EXPECT_EQ(c->iIndex, 0);
  EXPECT_EQ(c->iChar, '8');
  EXPECT_EQ(c->iRootElement, message.body().handle());
  EXPECT_EQ(c->currentElement, c->iRootElement);
  // iText is terminated UTF-16 of the whole buffer in code page 437, trailer included, although
  // iSize stops before the trailer.
  EXPECT_EQ(std::u16string(c->iText), broker::toUnicode(kHeartbeat, 437));
  EXPECT_EQ(inMessageCount.load(), 1);
  // One tag for the message itself, before any field is walked.
  EXPECT_EQ(inTagCount.load(), 1);
  EXPECT_EQ(sumMessageSize.load(), n);
  EXPECT_EQ(maxMessageSize.load(), n);
  EXPECT_EQ(minMessageSize.load(), n);
  EXPECT_EQ(invalidMsgCount.load(), 0);
  // No parse time reaches the minimum and maximum before the next message.
  EXPECT_EQ(maxParseTime.load(), 0);
  EXPECT_EQ(minParseTime.load(), -1);
  // The sum already holds this message's callback time, even though the minimum and maximum wait
  // for the next message.
  EXPECT_EQ(sumParseTime.load(), totalParseTime(c));
}

// A ccsid that is absent or 0 falls back to 437, and any other ccsid is taken as it is. Class
// FIXONLY clears iNotFixOnly, and the root name is always the class name.
TEST_F(BUILD_SUITE(CallbacksTest), CodePageAndClassComeFromPropertiesAndRoot) {
  struct Case {
    const char* className;
    broker::Properties properties;
    int codePage;
    int notFixOnly;
  };
  const Case cases[] = {
      {"FIX", {.messageSet = "", .ccsid = 437, .hasCcsid = false}, 437, 1},
      {"FIX", {.messageSet = "", .ccsid = 0, .hasCcsid = true}, 437, 1},
      {"FIX", {.messageSet = "", .ccsid = 819, .hasCcsid = true}, 819, 1},
      {"FIXONLY", {.messageSet = "", .ccsid = 500, .hasCcsid = true}, 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codePage);
    broker::Parser parser(*plugin_, c.className);
    // The text is encoded in the case's code page before its checksum is computed, so each case is
    // a valid message in its own encoding.
    broker::Message message =
        parser.parse(withCheckSumIn(broker::utf16(kHeartbeatText), c.codePage), c.properties);
    ParserContext* context = static_cast<ParserContext*>(parser.context());
    EXPECT_EQ(context->iCodePage, c.codePage);
    EXPECT_EQ(context->iNotFixOnly, c.notFixOnly);
    EXPECT_STREQ(context->iRootName, c.className);
    // Whatever the code page, the context's text is UTF-16, so the first unit is u'8'.
    EXPECT_EQ(context->iText[0], u'8');
    EXPECT_EQ(context->iSize, static_cast<int>(kHeartbeat.size()) - kTrailerLength);
  }
}

// Offset 8 skips the eight junk bytes. iBuffer points at the message's first byte, and the length
// and the size statistics count only the message.
TEST_F(BUILD_SUITE(CallbacksTest), OffsetStartsTheMessage) {
  std::string bytes = "JUNKJUNK" + kHeartbeat;
  broker::Message message = parser_->parse(bytes, {}, 8);
  ParserContext* c = context();
  EXPECT_EQ(message.parsedLength(), static_cast<int>(kHeartbeat.size()));
  EXPECT_EQ(std::memcmp(c->iBuffer, kHeartbeat.data(), kHeartbeat.size()), 0);
  EXPECT_EQ(c->iText[0], u'8');
  EXPECT_EQ(sumMessageSize.load(), static_cast<int>(kHeartbeat.size()));
}

// Empty input and an offset at the very end give no BeginString. Four bytes are shorter than any
// trailer, so they give no CheckSum. A trailer of 10=000 gives a mismatch. Each failure raises the
// plug-in's error, sets iError and adds to invalidMsgCount, and nothing reaches the message, tag,
// size or parse-time statistics.
TEST_F(BUILD_SUITE(CallbacksTest), FramingErrorsAreRaisedAndCounted) {
  struct Case {
    const char* label;
    std::string bytes;
    int offset;
    uint32_t number;
  };
  const Case cases[] = {
      {"empty", "", 0, FIXERR_NO_BEGIN_STRING},
      {"offset at the end", kHeartbeat, static_cast<int>(kHeartbeat.size()),
       FIXERR_NO_BEGIN_STRING},
      {"no BeginString",
       "9=5\x01"
       "35=0\x01"
       "10=000\x01",
       0, FIXERR_NO_BEGIN_STRING},
      {"shorter than a trailer", "8=F\x01", 0, FIXERR_NO_CHECKSUM},
      {"bad CheckSum",
       "8=FIX.4.2\x01"
       "35=0\x01"
       "10=000\x01",
       0, FIXERR_CHECKSUM_MISMATCH},
  };
  int32_t raised = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      parser_->parse(c.bytes, {}, c.offset);
      ADD_FAILURE() << "parsed";
    } catch (const broker::Error& error) {
      EXPECT_EQ(error.number, c.number) << error.describe();
    }
    // raised grows with every case, so each failed parse must add exactly one.
    EXPECT_EQ(invalidMsgCount.load(), ++raised);
    EXPECT_EQ(context()->iError, 1);
  }
  EXPECT_EQ(inMessageCount.load(), 0);
  EXPECT_EQ(inTagCount.load(), 0);
  EXPECT_EQ(sumMessageSize.load(), 0);
  EXPECT_EQ(maxParseTime.load(), 0);  // failed messages never reach the minimum and maximum
  EXPECT_EQ(minParseTime.load(), -1);
}

// A broker that passes an offset outside its buffer gets an empty message, never a read outside.
TEST_F(BUILD_SUITE(CallbacksTest), OffsetOutsideTheBufferIsAnEmptyMessage) {
  broker::Message message = parser_->parse(kHeartbeat);
  // This second context is made and driven by hand through the C entry points, so cpiParseBuffer
  // reads the parser's buffer from the parse above.
  CciContext* context = cpiCreateContext(parser_->handle());
  // One past the end, negative, and 2^30. Each must raise FIXERR_NO_BEGIN_STRING and leave iSize
  // at 0.
  for (int offset : {static_cast<int>(kHeartbeat.size()) + 1, -3, 1 << 30}) {
    SCOPED_TRACE(offset);
    try {
      cpiParseBuffer(parser_->handle(), context, offset);
      ADD_FAILURE() << "parsed";
    } catch (const broker::Error& error) {
      EXPECT_EQ(error.number, FIXERR_NO_BEGIN_STRING) << error.describe();
    }
    EXPECT_EQ(static_cast<ParserContext*>(context)->iSize, 0);
  }
  // The parser owns only its own context, so the one made by hand is deleted by hand.
  cpiDeleteContext(parser_->handle(), context);
}

// A message's parse time reaches the minimum and maximum only when the next message starts. The
// second parse records the first message's total, firstTime, as both.
TEST_F(BUILD_SUITE(CallbacksTest), NextMessageRecordsThePreviousParseTime) {
  broker::Message first = parser_->parse(kHeartbeat);
  first.complete();
  int64_t firstTime = totalParseTime(context());
  EXPECT_EQ(sumParseTime.load(), firstTime);
  // Completing the message clears the current element.
  EXPECT_EQ(context()->currentElement, nullptr);

  broker::Message second = parser_->parse(kHeartbeat);
  EXPECT_EQ(maxParseTime.load(), firstTime);
  EXPECT_EQ(minParseTime.load(), firstTime);
  EXPECT_EQ(inMessageCount.load(), 2);
  EXPECT_EQ(sumMessageSize.load(), 2 * static_cast<int>(kHeartbeat.size()));
  // Every parse callback's time is in the sum, whichever message it served.
  second.complete();
  // Completing the second message added its own callbacks' time, so the sum holds both totals.
  EXPECT_EQ(sumParseTime.load(), firstTime + totalParseTime(context()));
}

// The SYSTMGMT message set makes the text a management command. Its size is the whole text,
// because no trailer is taken off, and the context keeps the message set.
TEST_F(BUILD_SUITE(CallbacksTest), ManagementMessageIsNeitherFramedNorCountedNorTimed) {
  const std::string command = "00000000GETLEVEL";
  broker::Message message = parser_->parse(command, {.messageSet = "SYSTMGMT"});
  ParserContext* c = context();
  EXPECT_EQ(message.parsedLength(), static_cast<int>(command.size()));
  EXPECT_EQ(c->iMsgType, kMsgTypeManagement);
  EXPECT_EQ(c->iSize, static_cast<int>(command.size()));
  EXPECT_STREQ(c->iMessageSet, "SYSTMGMT");

  // The reply is a ModuleLevels folder, and its first child's text is the plug-in's version
  // string.
  broker::Element reply = message.body().firstChild();  // runs the command
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.nameUtf8(), "ModuleLevels");
  EXPECT_TRUE(message.body().completeNext());
  EXPECT_EQ(reply.firstChild().text(), corvaleVersion());

  EXPECT_EQ(inMessageCount.load(), 0);
  EXPECT_EQ(inTagCount.load(), 0);
  EXPECT_EQ(sumMessageSize.load(), 0);
  EXPECT_EQ(sumParseTime.load(), 0);
  // Nothing is counted or timed, not even in the message's own total.
  EXPECT_EQ(totalParseTime(c), 0);

  // The next message records nothing for a management message.
  parser_->parse(kHeartbeat);
  EXPECT_EQ(maxParseTime.load(), 0);
  EXPECT_EQ(minParseTime.load(), -1);
}

// After a write the context's size is 0, while the class fields iNotFixOnly and iRootName stay.
// The first write's size n is the sum, the maximum and the minimum of the output sizes.
TEST_F(BUILD_SUITE(CallbacksTest), WriteIsCountedAndDiscardsTheParse) {
  broker::Message message = parser_->parse(kHeartbeat);
  message.complete();
  std::string output = parser_->write(message);
  const int n = static_cast<int>(output.size());
  ASSERT_GT(n, 0);
  ParserContext* c = context();
  EXPECT_EQ(c->iSize, 0);
  EXPECT_EQ(c->iNotFixOnly, 1);
  EXPECT_STREQ(c->iRootName, "FIX");
  EXPECT_EQ(writeCount.load(), 1);
  EXPECT_EQ(sumOutputSize.load(), n);
  EXPECT_EQ(maxOutputSize.load(), n);
  EXPECT_EQ(minOutputSize.load(), n);
  // The first counted write sets both times to its duration.
  EXPECT_EQ(maxWriteTime.load(), sumWriteTime.load());
  EXPECT_EQ(minWriteTime.load(), sumWriteTime.load());
  EXPECT_EQ(invalidOutputCount.load(), 0);

  // The write reset the context: the parse before it is never recorded.
  parser_->parse(kHeartbeat);
  EXPECT_EQ(maxParseTime.load(), 0);
  EXPECT_EQ(minParseTime.load(), -1);
}

// A FIXONLY message with a field name the metadata does not know. The write throws, sets iError
// and counts an invalid output, and no count, size or write time is recorded, so the minimums stay
// at -1.
TEST_F(BUILD_SUITE(CallbacksTest), FailedWriteIsNotCounted) {
  broker::Parser parser(*plugin_, "FIXONLY");
  broker::Message message = parser.createMessage();
  message.body().addText("BeginString", "FIX.4.2");
  message.body().addText("NoSuchFieldName", "1");
  EXPECT_THROW(parser.write(message), broker::Error);
  ParserContext* c = static_cast<ParserContext*>(parser.context());
  EXPECT_EQ(c->iError, 1);
  EXPECT_EQ(c->iNotFixOnly, 0);
  EXPECT_EQ(invalidOutputCount.load(), 1);
  EXPECT_EQ(writeCount.load(), 0);
  EXPECT_EQ(sumOutputSize.load(), 0);
  EXPECT_EQ(minOutputSize.load(), -1);
  EXPECT_EQ(minWriteTime.load(), -1);
}

#if CORVALE_DIAGNOSTIC
// Two parses make two entry lines for cpiParseBuffer, each stamped with the date and time and
// followed by a line with the parser, the context and offset 0. Each exit line gives the size
// without the trailer. saveMsgStats runs once, as the second message starts. It enters with the
// first message's total and iMsgType 0, and it leaves with that time as both time extremes and the
// full length n as both size extremes.
TEST_F(BUILD_SUITE(CallbacksTest), ParseBufferAndSaveMsgStatsTraceLines) {
  const int n = static_cast<int>(kHeartbeat.size());
  broker::Message first = parser_->parse(kHeartbeat);
  int64_t firstTime = totalParseTime(context());
  broker::Message second = parser_->parse(kHeartbeat);
  std::vector<std::string> lines = trace_.lines();
  // Returns the index of every line that the pattern matches as a whole, so the tests can check
  // both the count and the neighbouring lines.
  auto matching = [&](const std::string& pattern) {
    std::regex re(pattern);
    std::vector<size_t> at;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (std::regex_match(lines[i], re)) at.push_back(i);
    }
    return at;
  };
  // Each entry line is set apart by an empty line before it.
  std::vector<size_t> entries = matching(
      R"(PLUGIN: -> cpiParseBuffer\(\) [0-9]{4}/[0-9]{1,2}/[0-9]{1,2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{1,3} )");
  ASSERT_EQ(entries.size(), 2u) << trace_.contents();
  for (size_t at : entries) {
    EXPECT_EQ(lines[at - 1], "");
    EXPECT_TRUE(std::regex_match(lines[at + 1],
                                 std::regex(R"( parser \(0x[0-9a-f]+\) context \(0x[0-9a-f]+\) )"
                                            R"(offset \(0\))")))
        << lines[at + 1];
  }
  EXPECT_EQ(matching("PLUGIN: <- cpiParseBuffer\\(\\) buffer 0x[0-9a-f]+ message size =" +
                     std::to_string(n - kTrailerLength))
                .size(),
            2u);
  EXPECT_EQ(matching("PLUGIN: -> saveMsgStats\\(\\) context=0x[0-9a-f]+ totalParseTime=" +
                     std::to_string(firstTime) + " iSize=" + std::to_string(n - kTrailerLength) +
                     " iMsgType=0")
                .size(),
            1u);
  EXPECT_EQ(matching("PLUGIN: <- saveMsgStats\\(\\) maxParseTime=" + std::to_string(firstTime) +
                     ", minParseTime=" + std::to_string(firstTime) +
                     ", maxMessage=" + std::to_string(n) + ", minMessage=" + std::to_string(n))
                .size(),
            1u);
}
#endif

// The text buffer and the frames of groups stay for the next message (so a flow of messages
// allocates nothing per message); everything else of one message is freed or zeroed.
TEST_F(BUILD_SUITE(CallbacksTest),
       ResetContextKeepsTheBuffersAndFramesAndFreesAndZeroFillsTheRest) {
  // Made with a null parser handle, so the fields can be filled by hand before resetContext.
  ParserContext* c = static_cast<ParserContext*>(cpiCreateContext(nullptr));
  ASSERT_NE(c, nullptr);
  char16_t* text = static_cast<char16_t*>(std::calloc(64, sizeof(char16_t)));
  c->iText = text;
  c->iTextCapacity = 64;
  CounterLane* const lane = c->counterLane;
  // An output buffer of 128 bytes that the reset must keep together with its size.
  uint8_t* const out = static_cast<uint8_t*>(std::malloc(128));
  c->iOutBuffer = out;
  c->iOutSize = 128;
  c->iIndex = 17;
  c->iRepeat = new RepeatFrame{};
  c->iRepeat->next = new RepeatFrame{};
  RepeatFrame* const inner = c->iRepeat;
  RepeatFrame* const outer = c->iRepeat->next;
  // Both frames share one set of items, so its use count shows whether the frames let it go.
  const auto items = std::make_shared<const mtx::GroupItems>();
  inner->items = items;
  outer->items = items;
  c->iSize = 50;
  c->iError = 1;
  c->iMsgType = kMsgTypeManagement;
  c->parseTicks = 99;
  std::strcpy(c->iFixLevel, "FIX42");
  std::strcpy(c->iMessageSet, "SYSTMGMT");
  // resetContext keeps the text buffer, the counter lane and the output buffer. It moves every
  // frame of iRepeat onto the spare list, in either order, and zeroes the index, size, error and
  // ticks. It also empties the level and the message set.
  resetContext(c);
  EXPECT_EQ(c->iText, text);
  EXPECT_EQ(c->iTextCapacity, 64);
  EXPECT_EQ(c->counterLane, lane);
  // The writer takes the body buffer again for the next write of the same starting size.
  EXPECT_EQ(c->iOutBuffer, out);
  EXPECT_EQ(c->iOutSize, 128);
  EXPECT_EQ(c->iIndex, 0);
  EXPECT_EQ(c->iRepeat, nullptr);
  // Both frames are spares now, and neither keeps the image's set of items.
  ASSERT_EQ(c->iSpareFrameCount, 2);
  EXPECT_TRUE((c->iSpareFrames == outer && outer->next == inner) ||
              (c->iSpareFrames == inner && inner->next == outer));
  // Only this local pointer is left, so both frames dropped their references.
  EXPECT_EQ(items.use_count(), 1);
  EXPECT_EQ(c->iSize, 0);
  EXPECT_EQ(c->iError, 0);
  // A reset context is of type kMsgTypeFix, not kMsgTypeNew like a new one.
  EXPECT_EQ(c->iMsgType, kMsgTypeFix);
  EXPECT_EQ(c->parseTicks, 0);
  EXPECT_STREQ(c->iFixLevel, "");
  EXPECT_STREQ(c->iMessageSet, "");
  // The spare frames now belong to the context, and deleting it frees them.
  cpiDeleteContext(nullptr, c);
}

// Under the address sanitizer a leak of anything the context holds fails these.
TEST_F(BUILD_SUITE(CallbacksTest), DeleteContextFreesWhatItHolds) {
  ParserContext* empty = static_cast<ParserContext*>(cpiCreateContext(nullptr));
  cpiDeleteContext(nullptr, empty);  // a context without a message: only the record

  ParserContext* held = static_cast<ParserContext*>(cpiCreateContext(nullptr));
  held->iText = static_cast<char16_t*>(std::calloc(64, sizeof(char16_t)));
  held->iOutBuffer = static_cast<uint8_t*>(std::malloc(128));
  // Two frames in use and one spare: cpiDeleteContext must free both lists, the text and the
  // output buffer.
  held->iRepeat = new RepeatFrame{};
  held->iRepeat->next = new RepeatFrame{};
  held->iSpareFrames = new RepeatFrame{};
  held->iSpareFrameCount = 1;
  cpiDeleteContext(nullptr, held);
  // A null context must be accepted.
  cpiDeleteContext(nullptr, nullptr);
  // Deleting does not lower the count: the fixture's context and the two made here give 3.
  EXPECT_EQ(contextCount.load(), 3);
}

TEST_F(BUILD_SUITE(CallbacksTest), ParserDeletedInTheMiddleOfAParseReleasesTheContext) {
  broker::Message message = parser_->parse(kHeartbeat);
  message.body().firstChild();  // part of the message is parsed, the text is held
  EXPECT_NE(context()->iText, nullptr);
  // Destroying the parser deletes its context while the text and the parse are still held. The
  // context must free them then, with the message still alive.
  parser_.reset();
}

}  // namespace

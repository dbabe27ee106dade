// The trees the codec builds: the worked example exactly, then one row per shape (groups, nested
// groups, raw data, embedded messages, multiple-value strings, fields without elements, undefined
// tags), each walked forwards and backwards with cni* navigation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "codec_support.h"
#include "tests/support/files.h"
#include "tests/support/metadata_lines.h"

namespace codec_test {
namespace {

using TreeTest = FixtureTest;

TEST_P(TreeTest, WorkedExampleGivesExactlyItsTree) {
  broker::Parser parser(*plugin_, "FIX");
  const std::string message =
      withCheckSum(soh("8=FIX.4.2|9=60|35=D|49=ABC|78=2|79=X1|80=10|79=X2|80=20|9999=Z|58=hi|"));
  broker::Message parsed = parser.parse(message);
  EXPECT_EQ(parsed.parsedLength(), static_cast<int>(message.size()));
  EXPECT_EQ(dumpTree(parsed.body()),
            "BeginString=FIX.4.2\n"
            "BodyLength=60\n"
            "MsgType=D\n"
            "SenderCompID=ABC\n"
            "NoAllocs=2\n"
            "Allocs/\n"
            "  AllocAccount=X1\n"
            "  AllocShares=10\n"
            "Allocs/\n"
            "  AllocAccount=X2\n"
            "  AllocShares=20\n"
            "FX9999=Z\n"
            "Text=hi\n");
  // Folders are name elements, items name-value elements with character values.
  broker::Element allocs = parsed.body().rawFirstChild();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(allocs.type(), CCI_ELEMENT_TYPE_NAME_VALUE);
    EXPECT_EQ(allocs.valueType(), CCI_ELEMENT_TYPE_UTF16);
    allocs = allocs.rawNextSibling();
  }
  EXPECT_EQ(allocs.type(), CCI_ELEMENT_TYPE_NAME);
  EXPECT_TRUE(parsed.body().completePrevious() && parsed.body().completeNext());
  expectComplete(parsed.body());
}

TEST_P(TreeTest, ClassFixOnlyBuildsTheSameTree) {
  broker::Parser fix(*plugin_, "FIX");
  broker::Parser fixOnly(*plugin_, "FIXONLY");
  const std::string message = withCheckSum(soh("8=FIX.4.2|35=D|78=1|79=X1|80=10|58=hi|"));
  broker::Message a = fix.parse(message);
  broker::Message b = fixOnly.parse(message);
  EXPECT_EQ(a.body().nameUtf8(), "FIX");
  EXPECT_EQ(b.body().nameUtf8(), "FIXONLY");
  EXPECT_EQ(dumpTree(a.body()), dumpTree(b.body()));
}

struct ShapeCase {
  const char* what;
  const char* items;  // after "8=FIX.TEST|"; "|" stands for SOH; the trailer is added
  const char* tree;   // the dump below BeginString
};

const ShapeCase kShapes[] = {
    {"nested groups: an order's allocations close when the next order starts",
     "35=E|73=2|11=A|78=2|79=X|80=1|79=Y|80=2|55=ACME|11=B|55=MSFT|58=done|",
     "MsgType=E\nNoOrders=2\n"
     "Orders/\n  ClOrdID=A\n  NoAllocs=2\n"
     "  Allocs/\n    AllocAccount=X\n    AllocShares=1\n"
     "  Allocs/\n    AllocAccount=Y\n    AllocShares=2\n"
     "  Symbol=ACME\n"
     "Orders/\n  ClOrdID=B\n  Symbol=MSFT\n"
     "Text=done\n"},
    {"groups still open at the end are closed innermost first", "35=E|73=1|11=A|78=1|79=X|80=1|",
     "MsgType=E\nNoOrders=1\nOrders/\n  ClOrdID=A\n  NoAllocs=1\n"
     "  Allocs/\n    AllocAccount=X\n    AllocShares=1\n"},
    {"a group start without its count field just before is an ordinary item",
     "35=D|58=x|79=X1|80=10|", "MsgType=D\nText=x\nAllocAccount=X1\nAllocShares=10\n"},
    {"no group matches before the message type is known", "78=1|79=A|35=D|",
     "NoAllocs=1\nAllocAccount=A\nMsgType=D\n"},
    {"raw data keeps its bytes, SOH included, and parsing goes on after it",
     "35=D|95=5|96=a|b|c|58=x|", "MsgType=D\nRawDataLength=5\nRawData=bytes:a^Ab^Ac\nText=x\n"},
    {"raw data flagged as text becomes characters", "35=D|212=8|213=<x>|</x>|58=x|",
     "MsgType=D\nXmlDataLen=8\nXmlData=<x>^A</x>\nText=x\n"},
    {"an embedded message's items take the place of the data field",
     "35=D|90=12|91=35=D|55=XYZ||58=after|",
     "MsgType=D\nSecureDataLen=12\nMsgType=D\nSymbol=XYZ\nText=after\n"},
    {"a group opened inside an embedded message goes on after it",
     "35=D|90=10|91=78=1|79=Q||80=5|58=x|",
     "MsgType=D\nSecureDataLen=10\nNoAllocs=1\nAllocs/\n  AllocAccount=Q\n  AllocShares=5\n"
     "Text=x\n"},
    {"multiple-value string: blanks and tabs separate, runs give no empty values",
     "35=D|18=a  b\tc |58=x|", "MsgType=D\nExecInst/\n  Val=a\n  Val=b\n  Val=c\nText=x\n"},
    {"multiple-value string with a leading blank has an empty first value", "18= a|",
     "ExecInst/\n  Val=\n  Val=a\n"},
    {"empty multiple-value string is an empty folder", "18=|58=x|", "ExecInst/\nText=x\n"},
    {"fields without elements are consumed, and still give a raw-data length",
     "5000=secret|5001=3|5002=a|b|58=x|", "HiddenData=bytes:a^Ab\nText=x\n"},
    {"undefined tags are named FX and their digits; a leading zero is kept", "9999=Z|035=D|",
     "FX9999=Z\nFX035=D\n"},
    {"six digits are the longest tag", "123456=x|999999=|", "FX123456=x\nFX999999=\n"},
    {"a value may hold = and may be empty", "58=a=b|49=|", "Text=a=b\nSenderCompID=\n"},
    {"the last value may run into the trailer", "35=D|58=hi", "MsgType=D\nText=hi\n"},
    {"a tag alone before the trailer has an empty value", "35=D|58", "MsgType=D\nText=\n"},
};

TEST_P(TreeTest, ShapesForwardAndBackward) {
  broker::Parser parser(*plugin_, "FIX");
  for (const ShapeCase& c : kShapes) {
    SCOPED_TRACE(c.what);
    const std::string message = withCheckSum(soh(std::string("8=FIX.TEST|") + c.items));
    const std::string expected = std::string("BeginString=FIX.TEST\n") + c.tree;
    broker::Message forward = parser.parse(message);
    EXPECT_EQ(dumpTree(forward.body()), expected);
    expectComplete(forward.body());
    broker::Message backward = parser.parse(message);
    EXPECT_EQ(dumpTreeBackward(backward.body()), expected);
  }
}

// A message whose every byte is printable ASCII or SOH is read from its bytes several at a time;
// one character outside them makes the whole message read character by character. Both ways give
// the same tree for every shape, and for values of every length around the widths read at once.
TEST_P(TreeTest, PlainAndOtherMessagesGiveTheSameTrees) {
  broker::Parser parser(*plugin_, "FIX");
  const std::string head = "BeginString=FIX.TEST\n";
  broker::Message lone = parser.parse(withCheckSum(soh("8=FIX.TEST|58=\x7F|")));
  const std::string otherItem = dumpTree(lone.body()).substr(head.size());
  ASSERT_EQ(otherItem.rfind("Text=", 0), 0u) << otherItem;

  std::vector<std::pair<std::string, std::string>> cases;  // items, tree
  for (const ShapeCase& c : kShapes) cases.emplace_back(c.items, c.tree);
  std::string items;
  std::string tree;
  for (int n = 0; n <= 33; ++n) {
    const std::string value(static_cast<size_t>(n), static_cast<char>('a' + n % 26));
    items += "58=" + value + "|";
    tree += "Text=" + value + "\n";
  }
  cases.emplace_back(items, tree);

  for (const auto& [items, tree] : cases) {
    SCOPED_TRACE(items);
    broker::Message plain = parser.parse(withCheckSum(soh("8=FIX.TEST|" + items)));
    EXPECT_EQ(dumpTree(plain.body()), head + tree);
    broker::Message other = parser.parse(withCheckSum(soh("8=FIX.TEST|58=\x7F|" + items)));
    EXPECT_EQ(dumpTree(other.body()), head + otherItem + tree);
  }
}

TEST_P(TreeTest, LevelWithoutMetadataGivesFxNames) {
  broker::Parser parser(*plugin_, "FIX");
  broker::Message parsed = parser.parse(withCheckSum(soh("8=FIX.3.9|9=12|35=D|78=1|79=X|")));
  EXPECT_EQ(dumpTree(parsed.body()), "FX8=FIX.3.9\nFX9=12\nFX35=D\nFX78=1\nFX79=X\n");
}

// The fields of a level FIXGRP (BeginString FIX.GRP) written by the test itself: orders, each
// with its allocations nested in it.
const std::vector<std::string> kGroupFields = {
    "8,BeginString,STRING,0",   "35,MsgType,STRING,16", "58,Text,STRING,0",
    "73,NoOrders,INT,0",        "11,ClOrdID,STRING,2",  "78,NoAllocs,INT,0",
    "79,AllocAccount,STRING,2", "80,AllocShares,QTY,0",
};

// One parser, whose frames of closed groups open the groups of its next messages: a frame that
// held one group, nested or not, items known by number or by text only, or left open when its
// message was dropped half read, must show exactly the group it opens next.
TEST_P(TreeTest, GroupsOfOneParserFollowEachOtherExactly) {
  ASSERT_TRUE(corvale_test::writeFile(
      dir_.path() + "/FIXGRP.mtx",
      corvale_test::compileMetadata(kGroupFields, {
                                                      "E,73,11,Orders,78,79,80",
                                                      "E,78,79,Allocs,80",
                                                      "F,78,79,Allocs,80,035",  // by text
                                                      "D,78,79,Allocs,80",
                                                  })));
  struct Step {
    const char* items;  // after "8=FIX.GRP|"; "|" stands for SOH; the trailer is added
    const char* tree;   // the dump below BeginString; null: walked only into the inner group
  };
  const Step steps[] = {
      {"35=E|73=2|11=A|78=2|79=X|80=1|79=Y|80=2|11=B|58=x|",
       "MsgType=E\nNoOrders=2\n"
       "Orders/\n  ClOrdID=A\n  NoAllocs=2\n"
       "  Allocs/\n    AllocAccount=X\n    AllocShares=1\n"
       "  Allocs/\n    AllocAccount=Y\n    AllocShares=2\n"
       "Orders/\n  ClOrdID=B\n"
       "Text=x\n"},
      {"35=F|78=1|79=X|035=Z|80=1|58=x|",
       "MsgType=F\nNoAllocs=1\nAllocs/\n  AllocAccount=X\n  FX035=Z\n  AllocShares=1\nText=x\n"},
      // The same group, its items now known by number: 035 is not one of them.
      {"35=D|78=1|79=X|035=Z|80=1|",
       "MsgType=D\nNoAllocs=1\nAllocs/\n  AllocAccount=X\nFX035=Z\nAllocShares=1\n"},
      {"35=E|73=1|11=A|78=1|79=X|80=1|58=x|", nullptr},
      {"35=F|78=1|79=X|035=Z|80=1|58=x|",
       "MsgType=F\nNoAllocs=1\nAllocs/\n  AllocAccount=X\n  FX035=Z\n  AllocShares=1\nText=x\n"},
      {"35=E|73=1|11=A|78=1|79=X|035=Z|80=1|",
       "MsgType=E\nNoOrders=1\nOrders/\n  ClOrdID=A\n  NoAllocs=1\n"
       "  Allocs/\n    AllocAccount=X\nFX035=Z\nAllocShares=1\n"},
  };
  broker::Parser parser(*plugin_, "FIX");
  std::vector<broker::Message> kept;  // each message stays readable to the test's end
  for (const Step& step : steps) {
    SCOPED_TRACE(step.items);
    kept.push_back(parser.parse(withCheckSum(soh(std::string("8=FIX.GRP|") + step.items))));
    broker::Message& parsed = kept.back();
    if (step.tree != nullptr) {
      EXPECT_EQ(dumpTree(parsed.body()), std::string("BeginString=FIX.GRP\n") + step.tree);
      continue;
    }
    // Into the first item of the first folder of the first folder: both groups are open when
    // the next message comes.
    broker::Element element = parsed.body();
    for (int depth = 0; depth < 2; ++depth) {
      element = element.firstChild();
      while (element && element.type() != CCI_ELEMENT_TYPE_NAME) element = element.nextSibling();
      ASSERT_TRUE(element) << "no folder at depth " << depth;
    }
    ASSERT_EQ(element.firstChild().nameUtf8(), "AllocAccount");
  }
}

// The level's file replaced and flushed between parses of one message by one parser: each parse
// has the groups of the file it reads, whether the same message type, count and first tag open a
// group there or not. Nothing the parser keeps from one message to the next may outlive the image
// it came from, and an image loaded after a flush may even take the place of the one it replaces.
TEST_P(TreeTest, GroupsFollowTheLevelFileAcrossFlushes) {
  struct Generation {
    const char* repeat;
    const char* tree;  // the dump below MsgType
  };
  const Generation generations[] = {
      {"D,78,79,Allocs,80", "NoAllocs=1\nAllocs/\n  AllocAccount=X\n  AllocShares=1\nText=x\n"},
      {"E,78,79,Allocs,80", "NoAllocs=1\nAllocAccount=X\nAllocShares=1\nText=x\n"},
      {"D,78,79,Allocs,80", "NoAllocs=1\nAllocs/\n  AllocAccount=X\n  AllocShares=1\nText=x\n"},
      {"D,78,79,Legs,80,58", "NoAllocs=1\nLegs/\n  AllocAccount=X\n  AllocShares=1\n  Text=x\n"},
  };
  const std::string message = withCheckSum(soh("8=FIX.GRP|35=D|78=1|79=X|80=1|58=x|"));
  broker::Parser parser(*plugin_, "FIX");
  for (const Generation& generation : generations) {
    SCOPED_TRACE(generation.repeat);
    ASSERT_TRUE(
        corvale_test::writeFile(dir_.path() + "/FIXGRP.mtx",
                                corvale_test::compileMetadata(kGroupFields, {generation.repeat})));
    broker::Message reply =
        parser.parse("00000000FLUSH   FIXGRP  ", {.messageSet = "SYSTMGMT", .ccsid = 437});
    reply.complete();
    EXPECT_EQ(dumpTree(parser.parse(message).body()),
              std::string("BeginString=FIX.GRP\nMsgType=D\n") + generation.tree);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TreeTest, testing::ValuesIn(kEveryKind), KindName());

}  // namespace
}  // namespace codec_test

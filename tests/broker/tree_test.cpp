// Element trees through the C functions a plug-in calls: building, links, values, names,
// completion bits, properties, and refusals of bad handles and buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "broker/broker.h"
#include "tests/broker/scriptparser.h"

namespace {

// A parser with an (empty, fully parsed) message attached, so that elements can be created.
class BrokerTreeTest : public ::testing::Test {
 protected:
  // Members are initialized in declaration order, so plugin must stay above parser and parser
  // above message; reordering them would hand an unconstructed object to the next initializer.
  broker::Plugin plugin{scriptparser::getParserFactory};
  broker::Parser parser{plugin, "SCRIPT"};
  // Parsing the empty input attaches a message to the parser, which element creation requires; a
  // parser with no message refuses with CCI_NO_MESSAGE, as CreateElementChecksItsArguments shows.
  broker::Message message = parser.parse("");

  // Creates an element that belongs to the fixture parser's message but is linked nowhere yet.
  // Both completion bits default to 1, matching what a plug-in building a finished tree would
  // pass.
  CciElement* make(int type, const char16_t* name, int completePrevious = 1, int completeNext = 1) {
    // Starting at -1 means a call that never writes its return code fails the check below rather
    // than passing by accident.
    int rc = -1;
    CciElement* e = cpiCreateAndInitializeElement(&rc, parser.handle(), type, name,
                                                  completePrevious, completeNext);
    // EXPECT rather than ASSERT, so a failed creation is reported and the caller still receives
    // whatever handle came back, possibly null.
    EXPECT_EQ(rc, CCI_SUCCESS);
    return e;
  }
  // The raw body handle, used as the attached parent in most tests.
  CciElement* body() { return message.body().handle(); }
};

// The children of parent as names, read forwards and backwards with raw navigation; each child
// must name parent as its parent.
std::string childNames(CciElement* parent) {
  // The return codes from navigation are not checked here; only the links themselves are compared.
  int rc = 0;
  std::string forward, backward;
  // Walks first-child then next-sibling links until a null handle ends the chain, checking each
  // child's parent link along the way.
  for (CciElement* e = cpiFirstChild(&rc, parent); e; e = cpiNextSibling(&rc, e)) {
    EXPECT_EQ(cpiParent(&rc, e), parent);
    forward += broker::Element(e).nameUtf8();
  }
  // Walking from the last child backwards and inserting each name at the front rebuilds the same
  // order: children a, b, c are visited c, b, a and give "abc". A mismatch with the forward string
  // means the next and previous links disagree.
  for (CciElement* e = cpiLastChild(&rc, parent); e; e = cpiPreviousSibling(&rc, e))
    backward.insert(0, broker::Element(e).nameUtf8());
  EXPECT_EQ(forward, backward);
  return forward;
}

// The children are linked out of order so that each add function is tested at the front, middle
// and end of the list.
TEST_F(BrokerTreeTest, AddFunctionsLinkChildrenInOrder) {
  int rc = -1;
  CciElement* a = make(CCI_ELEMENT_TYPE_NAME, u"a");
  CciElement* b = make(CCI_ELEMENT_TYPE_NAME, u"b");
  CciElement* c = make(CCI_ELEMENT_TYPE_NAME, u"c");
  CciElement* d = make(CCI_ELEMENT_TYPE_NAME, u"d");
  CciElement* e = make(CCI_ELEMENT_TYPE_NAME, u"e");
  // With no children yet, b becomes both the first and the last child.
  cpiAddAsLastChild(&rc, body(), b);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(childNames(body()), "b");
  // After this call and the next the order is "abd"; c then lands between b and d.
  cpiAddAsFirstChild(&rc, body(), a);
  EXPECT_EQ(rc, CCI_SUCCESS);
  cpiAddAsLastChild(&rc, body(), d);
  EXPECT_EQ(rc, CCI_SUCCESS);
  cpiAddAfter(&rc, b, c);  // in the middle
  EXPECT_EQ(rc, CCI_SUCCESS);
  cpiAddAfter(&rc, d, e);  // at the end: becomes the last child
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(childNames(body()), "abcde");
  EXPECT_EQ(cpiLastChild(&rc, body()), e);

  // A detached element with children can be added whole.
  CciElement* f = make(CCI_ELEMENT_TYPE_NAME, u"f");
  CciElement* g = make(CCI_ELEMENT_TYPE_NAME_VALUE, u"g");
  // g goes under f while f is still detached, so the next call moves a subtree that already has
  // its own children.
  cpiAddAsFirstChild(&rc, f, g);
  cpiAddAsFirstChild(&rc, a, f);
  // Only the return code of the second add is checked here; childNames confirms both links.
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(childNames(a), "f");
  EXPECT_EQ(childNames(f), "g");
}

// Every refused call must leave both trees exactly as they were, which the checks after the loop
// confirm.
TEST_F(BrokerTreeTest, AddFunctionsRefuseLinksThatWouldBreakTheTree) {
  // A second parser with its own message, so that an element belonging to a different message can
  // be created.
  broker::Parser other(plugin, "SCRIPT");
  broker::Message otherMessage = other.parse("");
  int rc = 0;
  CciElement* foreign =
      cpiCreateAndInitializeElement(&rc, other.handle(), CCI_ELEMENT_TYPE_NAME, u"x", 1, 1);
  // attached already has a parent; outer holds inner, which gives a subtree for the cycle cases;
  // detached and loose have no parent at all.
  CciElement* attached = make(CCI_ELEMENT_TYPE_NAME, u"attached");
  cpiAddAsLastChild(&rc, body(), attached);
  CciElement* outer = make(CCI_ELEMENT_TYPE_NAME, u"outer");
  CciElement* inner = make(CCI_ELEMENT_TYPE_NAME, u"inner");
  cpiAddAsLastChild(&rc, outer, inner);
  CciElement* detached = make(CCI_ELEMENT_TYPE_NAME, u"detached");
  CciElement* loose = make(CCI_ELEMENT_TYPE_NAME, u"loose");
  CciElement* root = message.root().handle();

  // Each call receives the return-code pointer from the loop, so the loop controls the starting
  // value.
  struct Case {
    const char* what;
    std::function<void(int*)> add;
    int rc;
  } cases[] = {
      {"child already attached", [&](int* r) { cpiAddAsLastChild(r, outer, attached); },
       CCI_INV_ARGUMENT},
      {"child is the message root", [&](int* r) { cpiAddAsFirstChild(r, outer, root); },
       CCI_INV_ARGUMENT},
      {"parent inside the child", [&](int* r) { cpiAddAsLastChild(r, inner, outer); },
       CCI_INV_ARGUMENT},
      {"element under itself", [&](int* r) { cpiAddAsLastChild(r, detached, detached); },
       CCI_INV_ARGUMENT},
      {"child of another message", [&](int* r) { cpiAddAsLastChild(r, body(), foreign); },
       CCI_INV_ARGUMENT},
      {"sibling of the root", [&](int* r) { cpiAddAfter(r, root, detached); }, CCI_INV_ARGUMENT},
      {"sibling of a detached element", [&](int* r) { cpiAddAfter(r, loose, detached); },
       CCI_INV_ARGUMENT},
      {"sibling inside itself", [&](int* r) { cpiAddAfter(r, inner, outer); }, CCI_INV_ARGUMENT},
      {"null child", [&](int* r) { cpiAddAsLastChild(r, body(), nullptr); },
       CCI_INV_ELEMENT_OBJECT},
      {"null parent", [&](int* r) { cpiAddAsFirstChild(r, nullptr, detached); },
       CCI_INV_ELEMENT_OBJECT},
      {"null new sibling", [&](int* r) { cpiAddAfter(r, attached, nullptr); },
       CCI_INV_ELEMENT_OBJECT},
  };
  // SCOPED_TRACE tags any failure with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting at -1 ensures that every refusal actually writes its code.
    int status = -1;
    c.add(&status);
    EXPECT_EQ(status, c.rc);
  }
  // Nothing was linked by the refused calls.
  EXPECT_EQ(childNames(body()), "attached");
  EXPECT_EQ(childNames(outer), "inner");
  EXPECT_EQ(childNames(detached), "");
  // outer stayed detached; linking it under inner would have made a cycle.
  EXPECT_EQ(cpiParent(&rc, outer), nullptr);
  // The root still has just its two children, with no sibling added after it.
  EXPECT_EQ(childNames(root), std::string("Properties") + "SCRIPT");
}

// One row per value type: a setter, and a check of what the getters give back.
TEST_F(BrokerTreeTest, EachValueTypeIsKeptAndOnlyItsOwnGetterAnswers) {
  // 7.5f, 59.25f, -2.5 and the other values are exactly representable, so the exact EXPECT_EQ
  // comparisons on floats below are sound.
  const CciTime time{9, 5, 7.5f};
  const CciDate date{2001, 4, 17};
  // 29 February in a leap year and the last second of the day push every field toward its upper
  // range.
  const CciTimestamp stamp{2024, 2, 29, 23, 59, 59.25f};
  // Zero and 0xFF check that neither a zero byte nor the top value is lost or cut off.
  uint8_t bytes[] = {0, 1, 0xFF};
  const CciByteArray array{bytes, 3};
  // valueType is the type cniElementValueType must report after set runs; check reads the value
  // back through a getter.
  struct Case {
    int valueType;
    std::function<void(int*, CciElement*)> set;
    std::function<void(CciElement*)> check;
  } cases[] = {
      {CCI_ELEMENT_TYPE_BOOLEAN, [](int* r, CciElement* e) { cpiSetElementBooleanValue(r, e, 7); },
       [](CciElement* e) {
         // The setter was given 7, and the getter returns 1: any non-zero value is stored as true.
         int rc = -1;
         EXPECT_EQ(cpiElementBooleanValue(&rc, e), 1);
         EXPECT_EQ(rc, CCI_SUCCESS);
       }},
      {CCI_ELEMENT_TYPE_INTEGER,
       [](int* r, CciElement* e) { cpiSetElementIntegerValue(r, e, INT64_MIN); },
       [](CciElement* e) {
         int rc = -1;
         // The most negative 64-bit value checks that no narrowing happens anywhere along the way.
         EXPECT_EQ(cpiElementIntegerValue(&rc, e), INT64_MIN);
         EXPECT_EQ(rc, CCI_SUCCESS);
       }},
      {CCI_ELEMENT_TYPE_DECIMAL, [](int* r, CciElement* e) { cpiSetElementRealValue(r, e, -2.5); },
       [](CciElement* e) {
         int rc = -1;
         EXPECT_EQ(cpiElementRealValue(&rc, e), -2.5);
         EXPECT_EQ(rc, CCI_SUCCESS);
       }},
      {CCI_ELEMENT_TYPE_UTF16,
       [](int* r, CciElement* e) { cpiSetElementCharacterValue(r, e, u"x\0y", 3); },
       [](CciElement* e) {
         // The count of 3 is passed explicitly, so the embedded zero unit is part of the value and
         // must come back with it.
         EXPECT_EQ(broker::Element(e).characterValue(), std::u16string(u"x\0y", 3));
       }},
      {CCI_ELEMENT_TYPE_TIME,
       [&](int* r, CciElement* e) { cpiSetElementTimeValue(r, e, &time, CCI_ELEMENT_TYPE_TIME); },
       [](CciElement* e) {
         int rc = -1;
         const CciTime t = cpiElementTimeValue(&rc, e);
         EXPECT_EQ(rc, CCI_SUCCESS);
         EXPECT_EQ(t.hour, 9);
         EXPECT_EQ(t.minute, 5);
         EXPECT_EQ(t.seconds, 7.5f);
       }},
      {CCI_ELEMENT_TYPE_GMTTIME,
       [&](int* r, CciElement* e) {
         cpiSetElementTimeValue(r, e, &time, CCI_ELEMENT_TYPE_GMTTIME);
       },
       [](CciElement* e) { EXPECT_EQ(broker::Element(e).timeValue().minute, 5); }},
      {CCI_ELEMENT_TYPE_DATE, [&](int* r, CciElement* e) { cpiSetElementDateValue(r, e, &date); },
       [](CciElement* e) {
         const CciDate d = broker::Element(e).dateValue();
         EXPECT_EQ(d.year, 2001);
         EXPECT_EQ(d.month, 4);
         EXPECT_EQ(d.day, 17);
       }},
      {CCI_ELEMENT_TYPE_TIMESTAMP,
       [&](int* r, CciElement* e) {
         cpiSetElementTimestampValue(r, e, &stamp, CCI_ELEMENT_TYPE_TIMESTAMP);
       },
       [](CciElement* e) {
         const CciTimestamp t = broker::Element(e).timestampValue();
         EXPECT_EQ(t.year, 2024);
         EXPECT_EQ(t.day, 29);
         EXPECT_EQ(t.hour, 23);
         EXPECT_EQ(t.seconds, 59.25f);
       }},
      {CCI_ELEMENT_TYPE_GMTTIMESTAMP,
       [&](int* r, CciElement* e) {
         cpiSetElementTimestampValue(r, e, &stamp, CCI_ELEMENT_TYPE_GMTTIMESTAMP);
       },
       [](CciElement* e) { EXPECT_EQ(broker::Element(e).timestampValue().minute, 59); }},
      {CCI_ELEMENT_TYPE_BYTEARRAY,
       [&](int* r, CciElement* e) { cpiSetElementByteArrayValue(r, e, &array); },
       [](CciElement* e) {
         EXPECT_EQ(broker::Element(e).bytes(), (std::vector<uint8_t>{0, 1, 0xFF}));
       }},
  };
  // Every getter, with the value types it accepts.
  struct Getter {
    // accepts1 and accepts2 are the value types a getter answers for; a getter with only one
    // accepted type lists it twice.
    const char* name;
    std::function<void(int*, CciElement*)> get;
    int accepts1, accepts2;
  } getters[] = {
      {"boolean", [](int* r, CciElement* e) { cpiElementBooleanValue(r, e); },
       CCI_ELEMENT_TYPE_BOOLEAN, CCI_ELEMENT_TYPE_BOOLEAN},
      {"integer", [](int* r, CciElement* e) { cpiElementIntegerValue(r, e); },
       CCI_ELEMENT_TYPE_INTEGER, CCI_ELEMENT_TYPE_INTEGER},
      {"real", [](int* r, CciElement* e) { cpiElementRealValue(r, e); }, CCI_ELEMENT_TYPE_DECIMAL,
       CCI_ELEMENT_TYPE_DECIMAL},
      {"date", [](int* r, CciElement* e) { cpiElementDateValue(r, e); }, CCI_ELEMENT_TYPE_DATE,
       CCI_ELEMENT_TYPE_DATE},
      {"time", [](int* r, CciElement* e) { cpiElementTimeValue(r, e); }, CCI_ELEMENT_TYPE_TIME,
       CCI_ELEMENT_TYPE_GMTTIME},
      {"timestamp", [](int* r, CciElement* e) { cpiElementTimestampValue(r, e); },
       CCI_ELEMENT_TYPE_TIMESTAMP, CCI_ELEMENT_TYPE_GMTTIMESTAMP},
      {"characters",
       [](int* r, CciElement* e) {
         // Eight units hold the three-unit value plus its zero, so the UTF16 case succeeds and any
         // failure comes from the type check alone.
         CciChar buffer[8];
         cpiElementCharacterValue(r, e, buffer, 8);
       },
       CCI_ELEMENT_TYPE_UTF16, CCI_ELEMENT_TYPE_UTF16},
      {"bytes",
       [](int* r, CciElement* e) {
         CciByteArray value{};
         cpiElementByteArrayValue(r, e, &value);
       },
       CCI_ELEMENT_TYPE_BYTEARRAY, CCI_ELEMENT_TYPE_BYTEARRAY},
  };
  // Each case uses a fresh element, so no value carries over from the previous case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.valueType);
    CciElement* e = make(CCI_ELEMENT_TYPE_NAME_VALUE, u"v");
    int rc = -1;
    // A newly created name-value element has no value yet and reports CCI_ELEMENT_TYPE_UNKNOWN.
    EXPECT_EQ(cniElementValueType(&rc, e), CCI_ELEMENT_TYPE_UNKNOWN);
    c.set(&rc, e);
    // ASSERT ends the test here, because every check that follows depends on the value having been
    // stored.
    ASSERT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(cniElementValueType(&rc, e), c.valueType);
    c.check(e);
    // Every getter runs against every stored type. For a GMTTIMESTAMP value, only the timestamp
    // getter, through accepts2, may succeed; each other getter must give CCI_INV_VALUE_TYPE.
    for (const Getter& g : getters) {
      SCOPED_TRACE(g.name);
      int status = -1;
      g.get(&status, e);
      const bool accepted = c.valueType == g.accepts1 || c.valueType == g.accepts2;
      EXPECT_EQ(status, accepted ? CCI_SUCCESS : CCI_INV_VALUE_TYPE);
    }
  }
}

// Overwriting the source buffers after the setters run shows whether the element holds its own
// copy of the data.
TEST_F(BrokerTreeTest, ValuesAreCopiedIntoTheMessage) {
  CciElement* text = make(CCI_ELEMENT_TYPE_NAME_VALUE, u"text");
  CciElement* data = make(CCI_ELEMENT_TYPE_NAME_VALUE, u"data");
  std::u16string source = u"abc";
  std::vector<uint8_t> bytes = {1, 2, 3};
  int rc = -1;
  cpiSetCharacterValueFromBuffer(&rc, text, source.data(), 3);
  const CciByteArray array{bytes.data(), 3};
  cpiSetElementByteArrayValue(&rc, data, &array);
  source.assign(u"zzz");
  bytes.assign({9, 9, 9});
  // The element still reads "abc" after its source became "zzz", so it kept its own copy.
  EXPECT_EQ(broker::Element(text).characterValue(), u"abc");
  CciByteArray out{};
  // The getter returns the byte count and fills in out with a pointer and a size.
  EXPECT_EQ(cpiElementByteArrayValue(&rc, data, &out), 3);
  // The returned pointer does not point at the caller's vector, which now holds 9, 9, 9.
  EXPECT_NE(out.pointer, bytes.data());
  EXPECT_EQ(std::vector<uint8_t>(out.pointer, out.pointer + out.size),
            (std::vector<uint8_t>{1, 2, 3}));
  // A later value replaces the earlier one, type included.
  cpiSetElementIntegerValue(&rc, text, 42);
  EXPECT_EQ(cniElementValueType(&rc, text), CCI_ELEMENT_TYPE_INTEGER);
  EXPECT_EQ(broker::Element(text).integerValue(), 42);
}

// Names and character values are copied with the same rules: at most size - 1 units and a zero,
// the full length returned, CCI_INV_DATA_BUFLEN when it did not fit, nothing written beyond size.
TEST_F(BrokerTreeTest, TextBuffersGetWhatFitsAndTheFullLength) {
  // The name "Field" and the value "Value" are both five units long, so one case table fits both
  // read functions.
  CciElement* e = make(CCI_ELEMENT_TYPE_NAME_VALUE, u"Field");
  int rc = -1;
  cpiSetElementCharacterValue(&rc, e, u"Value", 5);
  using Read = int (*)(int*, CciElement*, CciChar*, int);
  const Read reads[] = {cpiElementName, cpiElementCharacterValue};
  struct Case {
    int size;
    bool nullBuffer;
    int rc;
    int result;
    // size_t(-1) is the sentinel for "buffer untouched": every unit must still be '#'.
    size_t copied;  // units of the text before the zero; -1: buffer untouched
  } cases[] = {
      {6, false, CCI_SUCCESS, 5, 5},
      {5, false, CCI_INV_DATA_BUFLEN, 5, 4},
      {1, false, CCI_INV_DATA_BUFLEN, 5, 0},
      {0, true, CCI_INV_DATA_BUFLEN, 5, size_t(-1)},
      {-1, false, CCI_INV_ARGUMENT, 0, size_t(-1)},
      {4, true, CCI_INV_DATA_POINTER, 0, size_t(-1)},
  };
  for (Read read : reads) {
    const std::u16string text = read == cpiElementName ? u"Field" : u"Value";
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << broker::utf8(text) << " size " << c.size);
      CciChar buffer[10];
      // Filling with '#' makes any unit written beyond the allowed size visible.
      std::fill(std::begin(buffer), std::end(buffer), u'#');
      int status = -1;
      EXPECT_EQ(read(&status, e, c.nullBuffer ? nullptr : buffer, c.size), c.result);
      EXPECT_EQ(status, c.rc);
      if (c.copied == size_t(-1)) {
        EXPECT_EQ(std::u16string(buffer, 10), std::u16string(10, u'#'));
        continue;
      }
      // std::u16string(buffer) stops at the first zero, so this checks both the prefix and that
      // the zero was written.
      EXPECT_EQ(std::u16string(buffer), text.substr(0, c.copied));
      // Units from size to the end must be untouched: with size 5, units 5 through 9 stay '#'.
      for (int i = c.size; i < 10; ++i) EXPECT_EQ(buffer[i], u'#') << i;
    }
  }
}

TEST_F(BrokerTreeTest, CompletionBitsAreKeptPerElement) {
  int rc = -1;
  // completePrevious starts at 0 and completeNext at 1, so each bit is shown to be stored
  // separately.
  CciElement* e = make(CCI_ELEMENT_TYPE_NAME, u"e", 0, 1);
  EXPECT_EQ(cpiElementCompletePrevious(&rc, e), 0);
  EXPECT_EQ(cpiElementCompleteNext(&rc, e), 1);
  cpiSetElementCompletePrevious(&rc, e, 5);  // any non-zero sets the bit
  cpiSetElementCompleteNext(&rc, e, 0);
  // rc here holds the code of the latest setter call only.
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(cpiElementCompletePrevious(&rc, e), 1);
  EXPECT_EQ(cpiElementCompleteNext(&rc, e), 0);

  // Root and Properties are complete; a parsed body starts incomplete, a built one complete.
  broker::Message parsed = parser.parse("a=1");
  broker::Message built = parser.createMessage();
  struct Case {
    const char* what;
    // broker::Element is held by value, wrapping each message's handle.
    broker::Element element;
    bool complete;
  } cases[] = {{"root", parsed.root(), true},
               {"properties", parsed.properties(), true},
               {"parsed body", parsed.body(), false},
               {"built body", built.body(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.element.completePrevious(), c.complete);
    EXPECT_EQ(c.element.completeNext(), c.complete);
  }
}

// Properties vary per case; the tree and what the plug-in read are both compared with the
// expectation.
TEST_F(BrokerTreeTest, MessageTreeHoldsPropertiesThenTheParserRoot) {
  struct Case {
    broker::Properties properties;
    const char* tree;  // names and character values below Root
    const char* seen;  // what the plug-in read: MessageSet / CodedCharSetId
  } cases[] = {
      {{"", 437, true}, "Properties(MessageSet='' CodedCharSetId='437') SCRIPT", "''/'437'"},
      {{"SYSTMGMT", 500, true},
       "Properties(MessageSet='SYSTMGMT' CodedCharSetId='500') SCRIPT",
       "'SYSTMGMT'/'500'"},
      {{"", 437, false}, "Properties(MessageSet='') SCRIPT", "''/'(none)'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    broker::Message m = parser.parse("a=1", c.properties);
    std::string tree;
    // A raw walk over the root's children; only the Properties element is opened up to list its
    // name-value children.
    for (broker::Element e = m.root().rawFirstChild(); e; e = e.rawNextSibling()) {
      if (!tree.empty()) tree += " ";
      tree += e.nameUtf8();
      if (e == m.properties()) {
        tree += "(";
        for (broker::Element p = e.rawFirstChild(); p; p = p.rawNextSibling()) {
          EXPECT_EQ(p.type(), CCI_ELEMENT_TYPE_NAME_VALUE);
          // The first property gets no leading space, which gives "MessageSet=''
          // CodedCharSetId='437'".
          tree += (p == e.rawFirstChild() ? "" : " ") + p.nameUtf8() + "='" + p.text() + "'";
        }
        tree += ")";
      }
    }
    EXPECT_EQ(tree, c.tree);
    EXPECT_EQ(m.root().nameUtf8(), "Root");
    // The body is the root's last child, placed after Properties.
    EXPECT_EQ(m.body(), m.root().rawLastChild());
    // The plug-in's context records what the parser saw during parse: the root name it was given
    // and the two property values.
    auto* context = static_cast<scriptparser::Context*>(parser.context());
    EXPECT_EQ(context->rootName, "SCRIPT");
    EXPECT_EQ("'" + context->messageSet + "'/'" + context->codedCharSetId + "'", c.seen);
  }
}

TEST_F(BrokerTreeTest, CreateElementChecksItsArguments) {
  // This parser has never parsed anything, so it has no message for new elements.
  broker::Parser idle(plugin, "SCRIPT");  // no message yet
  struct Case {
    const char* what;
    CciParser* parser;
    int type;
    const char16_t* name;
    int rc;
  } cases[] = {
      {"value without a name", parser.handle(), CCI_ELEMENT_TYPE_VALUE, nullptr, CCI_SUCCESS},
      {"folder without a name", parser.handle(), CCI_ELEMENT_TYPE_NAME, nullptr,
       CCI_INV_DATA_POINTER},
      {"unknown element type", parser.handle(), 0x04000000, u"x", CCI_INV_ARGUMENT},
      {"parser without a message", idle.handle(), CCI_ELEMENT_TYPE_NAME, u"x", CCI_NO_MESSAGE},
      {"null parser", nullptr, CCI_ELEMENT_TYPE_NAME, u"x", CCI_INV_PARSER_OBJECT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int rc = -1;
    CciElement* e = cpiCreateAndInitializeElement(&rc, c.parser, c.type, c.name, 1, 1);
    EXPECT_EQ(rc, c.rc);
    // A handle comes back exactly when the call succeeds; every refusal returns null.
    EXPECT_EQ(e != nullptr, c.rc == CCI_SUCCESS);
  }
}

// Every element function refuses a null handle and a pointer to something that is not an
// element; a null return-code pointer is tolerated.
TEST_F(BrokerTreeTest, BadHandlesAreRefusedWithoutACrash) {
  // Readable, aligned memory filled with a repeated byte: bogus points at something that exists
  // but was never created as an element.
  alignas(16) unsigned char junk[256];
  std::memset(junk, 0x5A, sizeof junk);
  CciElement* bogus = reinterpret_cast<CciElement*>(junk);
  // The valid partner in the link calls, so that the handle under test is the only bad argument.
  CciElement* good = make(CCI_ELEMENT_TYPE_NAME_VALUE, u"good");
  // Zero-initialized values, so each setter's refusal can only come from the handle.
  const CciTime time{};
  const CciDate date{};
  const CciTimestamp stamp{};
  const CciByteArray bytes{};
  using Call = std::function<void(int*, CciElement*)>;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"cpiParent", [](int* r, CciElement* e) { cpiParent(r, e); }},
      {"cpiFirstChild", [](int* r, CciElement* e) { cpiFirstChild(r, e); }},
      {"cpiLastChild", [](int* r, CciElement* e) { cpiLastChild(r, e); }},
      {"cpiNextSibling", [](int* r, CciElement* e) { cpiNextSibling(r, e); }},
      {"cpiPreviousSibling", [](int* r, CciElement* e) { cpiPreviousSibling(r, e); }},
      {"cniFirstChild", [](int* r, CciElement* e) { cniFirstChild(r, e); }},
      {"cniLastChild", [](int* r, CciElement* e) { cniLastChild(r, e); }},
      {"cniNextSibling", [](int* r, CciElement* e) { cniNextSibling(r, e); }},
      {"cniPreviousSibling", [](int* r, CciElement* e) { cniPreviousSibling(r, e); }},
      {"cpiElementName",
       [](int* r, CciElement* e) {
         CciChar b[4];
         cpiElementName(r, e, b, 4);
       }},
      {"cpiElementType", [](int* r, CciElement* e) { cpiElementType(r, e); }},
      {"cniElementValueType", [](int* r, CciElement* e) { cniElementValueType(r, e); }},
      {"cpiElementCompletePrevious",
       [](int* r, CciElement* e) { cpiElementCompletePrevious(r, e); }},
      {"cpiElementCompleteNext", [](int* r, CciElement* e) { cpiElementCompleteNext(r, e); }},
      {"cpiElementBooleanValue", [](int* r, CciElement* e) { cpiElementBooleanValue(r, e); }},
      {"cpiElementIntegerValue", [](int* r, CciElement* e) { cpiElementIntegerValue(r, e); }},
      {"cpiElementRealValue", [](int* r, CciElement* e) { cpiElementRealValue(r, e); }},
      {"cpiElementDateValue", [](int* r, CciElement* e) { cpiElementDateValue(r, e); }},
      {"cpiElementTimeValue", [](int* r, CciElement* e) { cpiElementTimeValue(r, e); }},
      {"cpiElementTimestampValue", [](int* r, CciElement* e) { cpiElementTimestampValue(r, e); }},
      {"cpiElementCharacterValue",
       [](int* r, CciElement* e) {
         CciChar b[4];
         cpiElementCharacterValue(r, e, b, 4);
       }},
      {"cpiElementByteArrayValue",
       [](int* r, CciElement* e) {
         CciByteArray v;
         cpiElementByteArrayValue(r, e, &v);
       }},
      {"cpiAddAsFirstChild (parent)",
       [&](int* r, CciElement* e) { cpiAddAsFirstChild(r, e, good); }},
      {"cpiAddAsLastChild (child)",
       [&](int* r, CciElement* e) { cpiAddAsLastChild(r, body(), e); }},
      {"cpiAddAfter", [&](int* r, CciElement* e) { cpiAddAfter(r, e, good); }},
      {"cpiSetCharacterValueFromBuffer",
       [](int* r, CciElement* e) { cpiSetCharacterValueFromBuffer(r, e, u"x", 1); }},
      {"cpiSetElementCharacterValue",
       [](int* r, CciElement* e) { cpiSetElementCharacterValue(r, e, u"x", 1); }},
      {"cpiSetElementByteArrayValue",
       [&](int* r, CciElement* e) { cpiSetElementByteArrayValue(r, e, &bytes); }},
      {"cpiSetElementBooleanValue",
       [](int* r, CciElement* e) { cpiSetElementBooleanValue(r, e, 1); }},
      {"cpiSetElementIntegerValue",
       [](int* r, CciElement* e) { cpiSetElementIntegerValue(r, e, 1); }},
      {"cpiSetElementRealValue", [](int* r, CciElement* e) { cpiSetElementRealValue(r, e, 1); }},
      {"cpiSetElementDateValue",
       [&](int* r, CciElement* e) { cpiSetElementDateValue(r, e, &date); }},
      {"cpiSetElementTimeValue",
       [&](int* r, CciElement* e) { cpiSetElementTimeValue(r, e, &time, CCI_ELEMENT_TYPE_TIME); }},
      {"cpiSetElementTimestampValue",
       [&](int* r, CciElement* e) {
         cpiSetElementTimestampValue(r, e, &stamp, CCI_ELEMENT_TYPE_TIMESTAMP);
       }},
      {"cpiSetElementCompletePrevious",
       [](int* r, CciElement* e) { cpiSetElementCompletePrevious(r, e, 1); }},
      {"cpiSetElementCompleteNext",
       [](int* r, CciElement* e) { cpiSetElementCompleteNext(r, e, 1); }},
  };
  // Each function is tried with a null handle and with bogus.
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    for (CciElement* handle : {static_cast<CciElement*>(nullptr), bogus}) {
      // Starting at -1 proves the refusal writes CCI_INV_ELEMENT_OBJECT.
      int rc = -1;
      call(&rc, handle);
      EXPECT_EQ(rc, CCI_INV_ELEMENT_OBJECT);
      // The same call with a null return-code pointer has no code to check; it must only return
      // without crashing.
      call(nullptr, handle);
    }
  }
  // The C++ API turns them into UsageError naming the method and the return code.
  using Method = std::function<void(const broker::Element&)>;
  const std::vector<std::pair<std::string, Method>> methods = {
      {"firstChild", [](const broker::Element& e) { e.firstChild(); }},
      {"lastChild", [](const broker::Element& e) { e.lastChild(); }},
      {"nextSibling", [](const broker::Element& e) { e.nextSibling(); }},
      {"previousSibling", [](const broker::Element& e) { e.previousSibling(); }},
      {"parent", [](const broker::Element& e) { e.parent(); }},
      {"rawFirstChild", [](const broker::Element& e) { e.rawFirstChild(); }},
      {"rawLastChild", [](const broker::Element& e) { e.rawLastChild(); }},
      {"rawNextSibling", [](const broker::Element& e) { e.rawNextSibling(); }},
      {"rawPreviousSibling", [](const broker::Element& e) { e.rawPreviousSibling(); }},
      {"name", [](const broker::Element& e) { e.name(); }},
      {"type", [](const broker::Element& e) { e.type(); }},
      {"valueType", [](const broker::Element& e) { e.valueType(); }},
      {"characterValue", [](const broker::Element& e) { e.characterValue(); }},
  };
  for (const auto& [name, method] : methods) {
    SCOPED_TRACE(name);
    for (CciElement* handle : {static_cast<CciElement*>(nullptr), bogus}) {
      try {
        // Element wraps the bad handle; each method must throw instead of returning.
        method(broker::Element(handle));
        ADD_FAILURE() << "no exception";
      } catch (const broker::UsageError& error) {
        // The message names the method, so the failure for "parent" reads "parent: invalid element
        // handle". An exception of any other type escapes the catch and fails the test.
        EXPECT_EQ(std::string(error.what()), name + ": invalid element handle");
      }
    }
  }
}

// Names and text values of every length up to a few dozen units, the names read from each even
// address within 16 bytes and followed by more text, come back exactly as given, and stay so when
// their source changes.
TEST_F(BrokerTreeTest, NamesAndValuesOfEveryLengthAreKeptExactly) {
  // 96 units are enough for the largest case: offset 7, 70 units of text and a zero make 78.
  alignas(16) char16_t storage[96];
  for (size_t length = 0; length <= 70; ++length) {
    // Offsets 0 to 7 units are the byte offsets 0 to 14, every even address within 16 bytes of the
    // aligned start.
    for (size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset);
      std::u16string text;
      for (size_t i = 0; i < length; ++i)
        text += static_cast<char16_t>(u'A' + (i * 7 + offset) % 26);
      // The 'z' fill puts more text after the zero, so reading past the terminator would show up
      // in the name.
      std::fill(std::begin(storage), std::end(storage), u'z');
      std::copy(text.begin(), text.end(), storage + offset);
      storage[offset + length] = 0;
      CciElement* e = make(CCI_ELEMENT_TYPE_NAME_VALUE, storage + offset);
      int rc = -1;
      // The value is passed with an explicit length and the same storage that supplied the name.
      cpiSetCharacterValueFromBuffer(&rc, e, storage + offset, static_cast<int>(length));
      // Each letter is narrowed to one byte; every letter used fits in a byte unchanged.
      const std::vector<uint8_t> bytes(text.begin(), text.end());
      CciElement* data = make(CCI_ELEMENT_TYPE_NAME_VALUE, u"data");
      // const_cast is needed because the record's pointer is not const; the bytes are only read
      // from it.
      const CciByteArray array{const_cast<uint8_t*>(bytes.data()), static_cast<int32_t>(length)};
      cpiSetElementByteArrayValue(&rc, data, &array);
      // Overwriting the storage after both setters ran proves that every read below uses the
      // element's own copy.
      std::fill(std::begin(storage), std::end(storage), u'#');

      EXPECT_EQ(broker::Element(e).name(), text);
      EXPECT_EQ(broker::Element(e).characterValue(), text);
      EXPECT_EQ(broker::Element(data).bytes(), bytes);
      CciChar buffer[80];
      // 80 units always hold the longest text of 70 units plus its zero, so the read returns
      // exactly the length given.
      EXPECT_EQ(cpiElementCharacterValue(&rc, e, buffer, 80), static_cast<int>(length));
      EXPECT_EQ(std::u16string(buffer), text);
      EXPECT_EQ(cpiElementName(&rc, e, buffer, 80), static_cast<int>(length));
      EXPECT_EQ(std::u16string(buffer), text);
    }
  }
}

TEST_F(BrokerTreeTest, BadValueArgumentsAreRefused) {
  CciElement* e = make(CCI_ELEMENT_TYPE_NAME_VALUE, u"e");
  const CciTime time{};
  const CciTimestamp stamp{};
  // A null pointer with a non-zero size is refused as a bad data pointer.
  const CciByteArray nullBytes{nullptr, 2};
  // The address of e serves only as some non-null pointer; the size of -1 is what gets refused.
  const CciByteArray negative{reinterpret_cast<uint8_t*>(&e), -1};
  struct Case {
    const char* what;
    std::function<void(int*)> call;
    int rc;
  } cases[] = {
      {"characters null", [&](int* r) { cpiSetElementCharacterValue(r, e, nullptr, 2); },
       CCI_INV_DATA_POINTER},
      {"characters null, none", [&](int* r) { cpiSetElementCharacterValue(r, e, nullptr, 0); },
       CCI_SUCCESS},
      {"characters negative count", [&](int* r) { cpiSetCharacterValueFromBuffer(r, e, u"x", -1); },
       CCI_INV_ARGUMENT},
      {"byte array record null", [&](int* r) { cpiSetElementByteArrayValue(r, e, nullptr); },
       CCI_INV_DATA_POINTER},
      {"byte array pointer null", [&](int* r) { cpiSetElementByteArrayValue(r, e, &nullBytes); },
       CCI_INV_DATA_POINTER},
      {"byte array negative size", [&](int* r) { cpiSetElementByteArrayValue(r, e, &negative); },
       CCI_INV_ARGUMENT},
      {"date null", [&](int* r) { cpiSetElementDateValue(r, e, nullptr); }, CCI_INV_DATA_POINTER},
      {"time null", [&](int* r) { cpiSetElementTimeValue(r, e, nullptr, CCI_ELEMENT_TYPE_TIME); },
       CCI_INV_DATA_POINTER},
      {"time of a date type",
       [&](int* r) { cpiSetElementTimeValue(r, e, &time, CCI_ELEMENT_TYPE_DATE); },
       CCI_INV_ARGUMENT},
      {"timestamp null",
       [&](int* r) { cpiSetElementTimestampValue(r, e, nullptr, CCI_ELEMENT_TYPE_TIMESTAMP); },
       CCI_INV_DATA_POINTER},
      {"timestamp of a time type",
       [&](int* r) { cpiSetElementTimestampValue(r, e, &stamp, CCI_ELEMENT_TYPE_TIME); },
       CCI_INV_ARGUMENT},
      {"byte array read into null", [&](int* r) { cpiElementByteArrayValue(r, e, nullptr); },
       CCI_INV_DATA_POINTER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting at -1 shows that each outcome, including the one success, was written by the call.
    int rc = -1;
    c.call(&rc);
    EXPECT_EQ(rc, c.rc);
  }
}

TEST_F(BrokerTreeTest, BuildingThroughTheCppApi) {
  // createMessage gives a body with both completion bits set, unlike a parsed one.
  broker::Message m = parser.createMessage();
  broker::Element body = m.body();
  // addFolder creates a NAME element; each add call after it appends a NAME_VALUE child at the
  // end, so the children keep their call order.
  broker::Element folder = body.addFolder("Group");
  folder.addText("Text", "caf\xC3\xA9");
  folder.addInteger("Int", -7);
  folder.addReal("Real", 1.25);
  folder.addBoolean("Bool", true);
  folder.addBytes("Bytes", {0, 200});
  folder.addDate("Date", {1999, 12, 31});
  folder.addTime("Time", {1, 2, 3.0f});
  folder.addTimestamp("Stamp", {1999, 12, 31, 1, 2, 3.0f});

  EXPECT_EQ(folder.type(), CCI_ELEMENT_TYPE_NAME);
  EXPECT_TRUE(folder.completePrevious() && folder.completeNext());
  std::vector<std::string> names;
  // Walks with the non-raw navigation methods, checking each child's type and its parent link back
  // to folder.
  for (broker::Element e = folder.firstChild(); e; e = e.nextSibling()) {
    names.push_back(e.nameUtf8());
    EXPECT_EQ(e.type(), CCI_ELEMENT_TYPE_NAME_VALUE);
    EXPECT_EQ(e.parent(), folder);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Text", "Int", "Real", "Bool", "Bytes", "Date", "Time",
                                             "Stamp"}));
  broker::Element text = folder.firstChild();
  EXPECT_EQ(text.characterValue(), u"caf\u00e9");
  EXPECT_EQ(text.text(), "caf\xC3\xA9");
  EXPECT_EQ(text.nextSibling().integerValue(), -7);
  EXPECT_EQ(text.nextSibling().nextSibling().realValue(), 1.25);
  // Stamp was added last and Time just before it, so these reads use last-child and
  // previous-sibling links.
  EXPECT_EQ(folder.lastChild().timestampValue().year, 1999);
  EXPECT_EQ(folder.lastChild().previousSibling().timeValue().hour, 1);
  // Reading an integer from a character value throws UsageError instead of converting it.
  EXPECT_THROW(text.integerValue(), broker::UsageError);
  // A folder holds no value, so reading one from it throws.
  EXPECT_THROW(folder.characterValue(), broker::UsageError);
}

}  // namespace

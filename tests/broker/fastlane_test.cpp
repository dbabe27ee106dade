// The broker's fast lane (cpfFastLane): a batch read of a folder's children and one call that
// appends a name-value element, each checked against the standard calls on the same trees, with
// its cursor, its refusals and the lifetime of the pointers it hands out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "broker/arena.h"  // CORVALE_ARENA_ASAN: built with AddressSanitizer
#include "broker/broker.h"
#include "tests/broker/scriptparser.h"

namespace {

const CpfFastLane& lane() {
  int rc = -1;
  const CpfFastLane* table = cpfFastLane(&rc);
  EXPECT_EQ(rc, CCI_SUCCESS);
  if (!table) throw std::runtime_error("the broker offers no fast lane");
  return *table;
}

class BrokerFastLaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!broker::fastLaneOffered()) GTEST_SKIP() << "CORVALE_FAST_LANE=off hides the fast lane";
  }
  broker::Plugin plugin{scriptparser::getParserFactory};
  broker::Parser parser{plugin, "SCRIPT"};
  broker::Message message = parser.parse("");

  CciElement* body() { return message.body().handle(); }
  CciElement* folder(CciElement* parent, const char16_t* name) {
    int rc = -1;
    CciElement* e =
        cpiCreateAndInitializeElement(&rc, parser.handle(), CCI_ELEMENT_TYPE_NAME, name, 1, 1);
    cpiAddAsLastChild(&rc, parent, e);
    EXPECT_EQ(rc, CCI_SUCCESS);
    return e;
  }
};

// Every child of folder, read in batches of max through the cursor.
std::vector<CpfChildView> readAll(CciElement* folder, int max) {
  std::vector<CpfChildView> views;
  std::vector<CpfChildView> batch(static_cast<size_t>(max));
  CciElement* cursor = nullptr;
  do {
    int rc = -1;
    const int n = lane().readChildren(&rc, folder, &cursor, batch.data(), max);
    EXPECT_EQ(rc, CCI_SUCCESS);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, max);
    if (n <= 0) break;
    views.insert(views.end(), batch.begin(), batch.begin() + n);
    // A batch that is not full is the last one.
    if (n < max) {
      EXPECT_EQ(cursor, nullptr);
    }
  } while (cursor);
  return views;
}

// The value of a view as bytes, next to what the standard getter of its type answers.
std::string viewValue(const CpfChildView& view) {
  size_t size = 0;
  switch (view.valueType) {
    case CCI_ELEMENT_TYPE_UNKNOWN:
      EXPECT_EQ(view.value, nullptr);
      return "";
    case CCI_ELEMENT_TYPE_UTF16:
      size = sizeof(CciChar) * static_cast<size_t>(view.valueLength);
      break;
    case CCI_ELEMENT_TYPE_BYTEARRAY:
      size = static_cast<size_t>(view.valueLength);
      break;
    case CCI_ELEMENT_TYPE_BOOLEAN:
      size = sizeof(CCI_BOOL);
      break;
    case CCI_ELEMENT_TYPE_INTEGER:
      size = sizeof(int64_t);
      break;
    case CCI_ELEMENT_TYPE_DECIMAL:
      size = sizeof(double);
      break;
    case CCI_ELEMENT_TYPE_DATE:
      size = sizeof(CciDate);
      break;
    case CCI_ELEMENT_TYPE_TIME:
    case CCI_ELEMENT_TYPE_GMTTIME:
      size = sizeof(CciTime);
      break;
    default:
      size = sizeof(CciTimestamp);
  }
  if (view.valueType != CCI_ELEMENT_TYPE_UTF16 && view.valueType != CCI_ELEMENT_TYPE_BYTEARRAY) {
    EXPECT_EQ(view.valueLength, 0);
  }
  return std::string(static_cast<const char*>(view.value), size);
}

template <typename T>
std::string bytesOf(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string standardValue(CciElement* e) {
  int rc = -1;
  std::string value;
  switch (cniElementValueType(&rc, e)) {
    case CCI_ELEMENT_TYPE_UNKNOWN:
      break;
    case CCI_ELEMENT_TYPE_UTF16: {
      const std::u16string text = broker::Element(e).characterValue();
      value.assign(reinterpret_cast<const char*>(text.data()), sizeof(char16_t) * text.size());
      break;
    }
    case CCI_ELEMENT_TYPE_BYTEARRAY: {
      const std::vector<uint8_t> bytes = broker::Element(e).bytes();
      value.assign(bytes.begin(), bytes.end());
      break;
    }
    case CCI_ELEMENT_TYPE_BOOLEAN:
      value = bytesOf(cpiElementBooleanValue(&rc, e));
      break;
    case CCI_ELEMENT_TYPE_INTEGER:
      value = bytesOf(cpiElementIntegerValue(&rc, e));
      break;
    case CCI_ELEMENT_TYPE_DECIMAL:
      value = bytesOf(cpiElementRealValue(&rc, e));
      break;
    case CCI_ELEMENT_TYPE_DATE:
      value = bytesOf(cpiElementDateValue(&rc, e));
      break;
    case CCI_ELEMENT_TYPE_TIME:
    case CCI_ELEMENT_TYPE_GMTTIME:
      value = bytesOf(cpiElementTimeValue(&rc, e));
      break;
    default:
      value = bytesOf(cpiElementTimestampValue(&rc, e));
  }
  EXPECT_EQ(rc, CCI_SUCCESS);
  return value;
}

// A view against the standard calls on its element.
void expectSameAsStandard(const CpfChildView& view) {
  CciElement* e = view.element;
  int rc = -1;
  EXPECT_EQ(std::u16string(view.name, static_cast<size_t>(view.nameLength)),
            broker::Element(e).name());
  EXPECT_EQ(view.type, cpiElementType(&rc, e));
  EXPECT_EQ(view.valueType, cniElementValueType(&rc, e));
  EXPECT_EQ(viewValue(view), standardValue(e));
  EXPECT_EQ(view.hasChildren, cpiFirstChild(&rc, e) != nullptr ? 1 : 0);
}

TEST_F(BrokerFastLaneTest, ReadChildrenAnswersAsTheStandardCalls) {
  const CciDate date{2026, 12, 13};
  const CciTime time{14, 15, 16.5f};
  const CciTimestamp stamp{2026, 12, 13, 14, 15, 16.25f};
  const uint8_t raw[] = {0, 1, 0xFF, 'x'};
  int rc = -1;
  auto add = [&](int type, const char16_t* name) {
    CciElement* e = cpiCreateAndInitializeElement(&rc, parser.handle(), type, name, 1, 1);
    cpiAddAsLastChild(&rc, body(), e);
    return e;
  };
  cpiSetElementCharacterValue(&rc, add(CCI_ELEMENT_TYPE_NAME_VALUE, u"Text"), u"a value", 7);
  cpiSetElementCharacterValue(&rc, add(CCI_ELEMENT_TYPE_NAME_VALUE, u"Empty"), u"", 0);
  const CciByteArray bytes{const_cast<uint8_t*>(raw), sizeof raw};
  cpiSetElementByteArrayValue(&rc, add(CCI_ELEMENT_TYPE_NAME_VALUE, u"Bytes"), &bytes);
  cpiSetElementBooleanValue(&rc, add(CCI_ELEMENT_TYPE_NAME_VALUE, u"Yes"), 7);
  cpiSetElementIntegerValue(&rc, add(CCI_ELEMENT_TYPE_NAME_VALUE, u"Int"), -1234567890123);
  cpiSetElementRealValue(&rc, add(CCI_ELEMENT_TYPE_NAME_VALUE, u"Real"), 2.5);
  cpiSetElementDateValue(&rc, add(CCI_ELEMENT_TYPE_NAME_VALUE, u"Date"), &date);
  cpiSetElementTimeValue(&rc, add(CCI_ELEMENT_TYPE_NAME_VALUE, u"Time"), &time,
                         CCI_ELEMENT_TYPE_GMTTIME);
  cpiSetElementTimestampValue(&rc, add(CCI_ELEMENT_TYPE_NAME_VALUE, u"Stamp"), &stamp,
                              CCI_ELEMENT_TYPE_TIMESTAMP);
  add(CCI_ELEMENT_TYPE_NAME_VALUE, u"NoValue");
  cpiSetElementCharacterValue(&rc, add(CCI_ELEMENT_TYPE_VALUE, nullptr), u"unnamed", 7);
  CciElement* group = add(CCI_ELEMENT_TYPE_NAME, u"Group");
  cpiSetElementCharacterValue(&rc, add(CCI_ELEMENT_TYPE_NAME_VALUE, u"Last"), u"z", 1);
  broker::Element(group).addText("Inner", "i");
  ASSERT_EQ(rc, CCI_SUCCESS);

  for (int max : {1, 2, 5, 64}) {
    SCOPED_TRACE(max);
    const std::vector<CpfChildView> views = readAll(body(), max);
    // The same elements in the same order as cpiNextSibling gives them.
    std::vector<CciElement*> standard;
    for (CciElement* e = cpiFirstChild(&rc, body()); e; e = cpiNextSibling(&rc, e))
      standard.push_back(e);
    ASSERT_EQ(views.size(), standard.size());
    for (size_t i = 0; i < views.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(views[i].element, standard[i]);
      expectSameAsStandard(views[i]);
    }
  }
  // The boolean is stored as the interface's CCI_BOOL, 1 for any true value.
  const std::vector<CpfChildView> views = readAll(body(), 64);
  EXPECT_EQ(*static_cast<const CCI_BOOL*>(views[3].value), 1);
  // A folder's own children are read through it.
  const std::vector<CpfChildView> inner = readAll(group, 4);
  ASSERT_EQ(inner.size(), 1u);
  expectSameAsStandard(inner[0]);
}

TEST_F(BrokerFastLaneTest, TheCursorReachesAnyNumberOfChildren) {
  for (int count : {0, 1, 7, 8, 9, 1000}) {
    CciElement* parent = folder(body(), u"f");
    for (int i = 0; i < count; ++i)
      broker::Element(parent).addText(std::to_string(i),
                                      std::string(static_cast<size_t>(i % 50), 'v'));
    for (int max : {1, 8, 100}) {
      SCOPED_TRACE(std::to_string(count) + " children, " + std::to_string(max) + " a call");
      const std::vector<CpfChildView> views = readAll(parent, max);
      ASSERT_EQ(views.size(), static_cast<size_t>(count));
      for (int i = 0; i < count; ++i)
        EXPECT_EQ(broker::Element(views[static_cast<size_t>(i)].element).nameUtf8(),
                  std::to_string(i));
    }
  }
  // A cursor taken in the middle goes on from there; max 0 reads nothing and moves nothing.
  CciElement* parent = folder(body(), u"g");
  for (const char* name : {"a", "b", "c"}) broker::Element(parent).addText(name, "");
  CpfChildView views[2];
  CciElement* cursor = nullptr;
  int rc = -1;
  EXPECT_EQ(lane().readChildren(&rc, parent, &cursor, views, 1), 1);
  EXPECT_EQ(broker::Element(cursor).nameUtf8(), "b");
  CciElement* const middle = cursor;
  EXPECT_EQ(lane().readChildren(&rc, parent, &cursor, views, 0), 0);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(cursor, middle);
  EXPECT_EQ(lane().readChildren(&rc, parent, &cursor, views, 2), 2);
  EXPECT_EQ(broker::Element(views[1].element).nameUtf8(), "c");
  EXPECT_EQ(cursor, nullptr);
}

// What the children of parent are, as the standard calls read them: name, type, value type,
// value, completion bits, and links to the parent and the neighbours.
std::vector<std::string> describeChildren(CciElement* parent) {
  std::vector<std::string> lines;
  int rc = -1;
  CciElement* previous = nullptr;
  for (CciElement* e = cpiFirstChild(&rc, parent); e; e = cpiNextSibling(&rc, e)) {
    EXPECT_EQ(cpiParent(&rc, e), parent);
    EXPECT_EQ(cpiPreviousSibling(&rc, e), previous);
    previous = e;
    const broker::Element element(e);
    lines.push_back(element.nameUtf8() + " " + std::to_string(element.type()) + " " +
                    std::to_string(element.valueType()) + " " + element.text() + " " +
                    std::to_string(cpiElementCompletePrevious(&rc, e)) +
                    std::to_string(cpiElementCompleteNext(&rc, e)));
  }
  EXPECT_EQ(cpiLastChild(&rc, parent), previous);
  return lines;
}

TEST_F(BrokerFastLaneTest, AppendNameValueBuildsWhatTheStandardCallsBuild) {
  struct Case {
    std::u16string name, value;
    int completePrevious, completeNext;
  } cases[] = {
      {u"MsgType", u"D", 1, 1},
      {u"E", u"", 0, 0},
      {u"", u"no name", 1, 0},
      {u"LongName" + std::u16string(100, u'n'), std::u16string(300, u'\u00e9'), 0, 1},
  };
  CciElement* standard = folder(body(), u"standard");
  CciElement* fast = folder(body(), u"fast");
  int rc = -1;
  for (const Case& c : cases) {
    CciElement* e =
        cpiCreateAndInitializeElement(&rc, parser.handle(), CCI_ELEMENT_TYPE_NAME_VALUE,
                                      c.name.c_str(), c.completePrevious, c.completeNext);
    cpiSetCharacterValueFromBuffer(&rc, e, c.value.data(), static_cast<int>(c.value.size()));
    cpiAddAsLastChild(&rc, standard, e);
    ASSERT_EQ(rc, CCI_SUCCESS);
    CciElement* appended = lane().appendNameValue(
        &rc, parser.handle(), fast, c.name.data(), static_cast<int32_t>(c.name.size()),
        c.value.data(), static_cast<int32_t>(c.value.size()), c.completePrevious, c.completeNext);
    ASSERT_EQ(rc, CCI_SUCCESS);
    EXPECT_EQ(cpiLastChild(&rc, fast), appended);
  }
  EXPECT_EQ(describeChildren(fast), describeChildren(standard));

  // Both are owned by the parser: on-demand navigation of an incomplete one asks its callbacks.
  auto& calls = static_cast<scriptparser::Context*>(parser.context())->calls;
  auto callsFor = [&](CciElement* folder) {
    calls.clear();
    cniFirstChild(&rc, cpiNextSibling(&rc, cpiFirstChild(&rc, folder)));
    return calls;
  };
  // The first callback of the message completes its script's end: made before the two compared.
  callsFor(standard);
  const std::vector<std::string> fastCalls = callsFor(fast);
  EXPECT_FALSE(fastCalls.empty());
  EXPECT_EQ(fastCalls, callsFor(standard));
}

// Names and values of every length up to a few dozen units, read from each even address within
// 16 bytes and followed by more text, come back exactly as given, and stay so when their source
// changes; far more elements than one arena chunk holds, so that some are made where a chunk ends.
TEST_F(BrokerFastLaneTest, AppendNameValueKeepsNamesAndValuesOfEveryLengthExactly) {
  CciElement* parent = folder(body(), u"every");
  alignas(16) char16_t names[96];
  alignas(16) char16_t values[96];
  std::vector<std::pair<std::u16string, std::u16string>> expected;
  int rc = -1;
  for (size_t length = 0; length <= 70; ++length) {
    for (size_t offset = 0; offset < 8; ++offset) {
      SCOPED_TRACE(testing::Message() << "length " << length << " offset " << offset);
      std::u16string name, value;
      for (size_t i = 0; i < length; ++i) {
        name += static_cast<char16_t>(u'A' + (i * 7 + offset) % 26);
        value += static_cast<char16_t>(0x3041 + (i * 5 + offset) % 80);  // beyond Latin-1
      }
      std::fill(std::begin(names), std::end(names), u'z');
      std::fill(std::begin(values), std::end(values), u'z');
      std::copy(name.begin(), name.end(), names + offset);
      std::copy(value.begin(), value.end(), values + 7 - offset);
      const int bit = static_cast<int>(length % 2);
      CciElement* e = lane().appendNameValue(&rc, parser.handle(), parent, names + offset,
                                             static_cast<int32_t>(length), values + 7 - offset,
                                             static_cast<int32_t>(length), bit, 1 - bit);
      ASSERT_EQ(rc, CCI_SUCCESS);
      std::fill(std::begin(names), std::end(names), u'#');
      std::fill(std::begin(values), std::end(values), u'#');
      EXPECT_EQ(broker::Element(e).name(), name);
      EXPECT_EQ(broker::Element(e).characterValue(), value);
      EXPECT_EQ(cpiElementCompletePrevious(&rc, e), bit);
      EXPECT_EQ(cpiElementCompleteNext(&rc, e), 1 - bit);
      expected.emplace_back(name, value);
    }
  }
  // Read again once all are made, through the views and through copies into a buffer.
  const std::vector<CpfChildView> views = readAll(parent, 64);
  ASSERT_EQ(views.size(), expected.size());
  for (size_t i = 0; i < views.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [name, value] = expected[i];
    EXPECT_EQ(std::u16string(views[i].name, static_cast<size_t>(views[i].nameLength)), name);
    ASSERT_EQ(views[i].valueType, CCI_ELEMENT_TYPE_UTF16);
    ASSERT_NE(views[i].value, nullptr);
    EXPECT_EQ(std::u16string(static_cast<const CciChar*>(views[i].value),
                             static_cast<size_t>(views[i].valueLength)),
              value);
    CciChar buffer[80];
    EXPECT_EQ(cpiElementCharacterValue(&rc, views[i].element, buffer, 80),
              static_cast<int>(value.size()));
    EXPECT_EQ(std::u16string(buffer), value);
    EXPECT_EQ(cpiElementName(&rc, views[i].element, buffer, 80), static_cast<int>(name.size()));
    EXPECT_EQ(std::u16string(buffer), name);
  }
  // An empty value has an address of its own, as a value set by the standard calls has.
  EXPECT_NE(views[0].value, views[1].value);
  EXPECT_NE(views[0].value, static_cast<const void*>(views[1].element));
}

TEST_F(BrokerFastLaneTest, BadArgumentsAreRefusedWithoutACrash) {
  broker::Parser other(plugin, "SCRIPT");
  broker::Message otherMessage = other.parse("");
  broker::Parser idle(plugin, "SCRIPT");
  CciElement* parent = folder(body(), u"p");
  CciElement* child = folder(parent, u"c");
  CciElement* stranger = folder(body(), u"s");
  auto* bogusElement = reinterpret_cast<CciElement*>(parser.handle());
  auto* bogusParser = reinterpret_cast<CciParser*>(body());
  CpfChildView views[2];

  struct Read {
    const char* what;
    CciElement* folder;
    CciElement* cursor;
    bool noCursor, noViews;
    int max, rc;
  } reads[] = {
      {"null folder", nullptr, nullptr, false, false, 2, CCI_INV_ELEMENT_OBJECT},
      {"not an element", bogusElement, nullptr, false, false, 2, CCI_INV_ELEMENT_OBJECT},
      {"no cursor", parent, nullptr, true, false, 2, CCI_INV_DATA_POINTER},
      {"no views", parent, nullptr, false, true, 2, CCI_INV_DATA_POINTER},
      {"negative max", parent, nullptr, false, false, -1, CCI_INV_ARGUMENT},
      {"cursor not an element", parent, bogusElement, false, false, 2, CCI_INV_ELEMENT_OBJECT},
      {"cursor of another folder", parent, stranger, false, false, 2, CCI_INV_ARGUMENT},
  };
  for (const Read& r : reads) {
    SCOPED_TRACE(r.what);
    CciElement* cursor = r.cursor;
    int rc = -1;
    EXPECT_EQ(lane().readChildren(&rc, r.folder, r.noCursor ? nullptr : &cursor,
                                  r.noViews ? nullptr : views, r.max),
              0);
    EXPECT_EQ(rc, r.rc);
    EXPECT_EQ(cursor, r.cursor);
    lane().readChildren(nullptr, r.folder, r.noCursor ? nullptr : &cursor,
                        r.noViews ? nullptr : views, r.max);
  }

  struct Append {
    const char* what;
    CciParser* parser;
    CciElement* parent;
    const CciChar* name;
    int32_t nameLength;
    const CciChar* value;
    int32_t valueLength;
    int rc;
  } appends[] = {
      {"null parser", nullptr, parent, u"n", 1, u"v", 1, CCI_INV_PARSER_OBJECT},
      {"not a parser", bogusParser, parent, u"n", 1, u"v", 1, CCI_INV_PARSER_OBJECT},
      {"parser without a message", idle.handle(), parent, u"n", 1, u"v", 1, CCI_NO_MESSAGE},
      {"null parent", parser.handle(), nullptr, u"n", 1, u"v", 1, CCI_INV_ELEMENT_OBJECT},
      {"parent not an element", parser.handle(), bogusElement, u"n", 1, u"v", 1,
       CCI_INV_ELEMENT_OBJECT},
      {"parent of another message", other.handle(), parent, u"n", 1, u"v", 1, CCI_INV_ARGUMENT},
      {"null name", parser.handle(), parent, nullptr, 0, u"v", 1, CCI_INV_DATA_POINTER},
      {"null value", parser.handle(), parent, u"n", 1, nullptr, 1, CCI_INV_DATA_POINTER},
      {"negative name length", parser.handle(), parent, u"n", -1, u"v", 1, CCI_INV_ARGUMENT},
      {"negative value length", parser.handle(), parent, u"n", 1, u"v", -1, CCI_INV_ARGUMENT},
  };
  for (const Append& a : appends) {
    SCOPED_TRACE(a.what);
    int rc = -1;
    EXPECT_EQ(lane().appendNameValue(&rc, a.parser, a.parent, a.name, a.nameLength, a.value,
                                     a.valueLength, 1, 1),
              nullptr);
    EXPECT_EQ(rc, a.rc);
    lane().appendNameValue(nullptr, a.parser, a.parent, a.name, a.nameLength, a.value,
                           a.valueLength, 1, 1);
  }
  // Nothing was appended by the refused calls; an empty value needs no pointer.
  int rc = -1;
  EXPECT_EQ(cpiLastChild(&rc, parent), child);
  EXPECT_NE(lane().appendNameValue(&rc, parser.handle(), parent, u"n", 1, nullptr, 0, 1, 1),
            nullptr);
  EXPECT_EQ(rc, CCI_SUCCESS);
}

TEST_F(BrokerFastLaneTest, ViewsStayValidWhileElementsAreAddedElsewhere) {
  CciElement* read = folder(body(), u"read");
  for (int i = 0; i < 20; ++i)
    broker::Element(read).addText("n" + std::to_string(i),
                                  std::string(static_cast<size_t>(i), 'x'));
  std::vector<CpfChildView> views = readAll(read, 64);
  std::vector<std::u16string> names, values;
  for (const CpfChildView& v : views) {
    names.emplace_back(v.name, static_cast<size_t>(v.nameLength));
    values.emplace_back(static_cast<const CciChar*>(v.value), static_cast<size_t>(v.valueLength));
  }
  // Far more than one arena chunk holds, in another folder, through both lanes.
  CciElement* elsewhere = folder(body(), u"elsewhere");
  const std::u16string big(2000, u'b');
  int rc = -1;
  for (int i = 0; i < 200; ++i) {
    broker::Element(elsewhere).addText(u"x", big);
    lane().appendNameValue(&rc, parser.handle(), elsewhere, u"y", 1, big.data(),
                           static_cast<int32_t>(big.size()), 1, 1);
  }
  // Read through the old pointers: the sanitizers catch memory that moved or was freed.
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_EQ(std::u16string(views[i].name, static_cast<size_t>(views[i].nameLength)), names[i]);
    EXPECT_EQ(std::u16string(static_cast<const CciChar*>(views[i].value),
                             static_cast<size_t>(views[i].valueLength)),
              values[i]);
  }
}

#ifdef CORVALE_ARENA_ASAN
TEST_F(BrokerFastLaneTest, AReadPastANameOrAValueIsCaughtByTheSanitizer) {
  // The name and the value are kept next to each other: a read past either is still reported.
  int rc = -1;
  CciElement* e =
      lane().appendNameValue(&rc, parser.handle(), body(), u"Name", 4, u"Value", 5, 1, 1);
  ASSERT_EQ(rc, CCI_SUCCESS);
  CpfChildView view{};
  CciElement* cursor = e;
  ASSERT_EQ(lane().readChildren(&rc, body(), &cursor, &view, 1), 1);
  const auto* name = view.name;
  const auto* value = static_cast<const CciChar*>(view.value);
  EXPECT_EQ(std::u16string(name, 4), u"Name");
  EXPECT_DEATH({ [[maybe_unused]] volatile CciChar c = name[4]; }, "use-after-poison");
  EXPECT_DEATH({ [[maybe_unused]] volatile CciChar c = value[5]; }, "use-after-poison");
}
#endif

// Also run with CORVALE_FAST_LANE=off (tests/broker/CMakeLists.txt), where the lane is hidden.
TEST(BrokerFastLaneSwitch, OfferedUnlessTheEnvironmentSaysOff) {
  const char* setting = std::getenv("CORVALE_FAST_LANE");
  const bool off = setting && std::strcmp(setting, "off") == 0;
  int rc = -1;
  const CpfFastLane* table = cpfFastLane(&rc);
  EXPECT_EQ(rc, CCI_SUCCESS);
  EXPECT_EQ(broker::fastLaneOffered(), !off);
  EXPECT_EQ(broker::fastLaneTaken(), !off);
  if (off) {
    EXPECT_EQ(table, nullptr);
    return;
  }
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, sizeof(CpfFastLane));
  EXPECT_NE(table->readChildren, nullptr);
  EXPECT_NE(table->appendNameValue, nullptr);
  EXPECT_EQ(cpfFastLane(nullptr), table);
}

}  // namespace

// The measuring harness (bench/harness/CorvaleHarness.lil) is a working parser: the messages of
// the bench files come back byte for byte (all but one of a level without metadata), its elements
// carry the names Corvale gives the same items, it computes what it writes, and it refuses what is
// not a FIX message. Run in both lanes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "broker/broker.h"
#include "tests/support/corpus.h"
#include "tests/support/fix_messages.h"
#include "tests/support/plugin_builds.h"

namespace {

using corvale_test::fixMessage;
using corvale_test::soh;
using corvale_test::withCheckSum;

// The files fixhost bench is run on (the JSE one as far as the project keeps it).
const char* const kBenchFiles[] = {
    "bench/data/FIX44-mix.fix",
    "tests/codec/data/corpus/FIX44.fix",
    "tests/codec/data/corpus/ext/hffix-jse-FIX50SP2.fix",
};

// The harness's error numbers.
constexpr uint32_t kBadFraming = 0xCFFF7002;
constexpr uint32_t kBadCheckSum = 0xCFFF7003;
constexpr uint32_t kBadTag = 0xCFFF7004;
constexpr uint32_t kUnwritable = 0xCFFF7007;
constexpr uint32_t kNoMetadata = 0xCFFF7009;

using Items = std::vector<std::pair<std::u16string, std::u16string>>;

// A value's blank-separated words joined by single blanks, as a multiple-value string's values
// are joined.
std::u16string words(std::u16string_view text) {
  std::u16string joined;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == u' ') ++i;
    size_t end = i;
    while (end < text.size() && text[end] != u' ') ++end;
    if (end > i) joined += (joined.empty() ? u"" : u" ") + std::u16string(text.substr(i, end - i));
    i = end;
  }
  return joined;
}

// The items of a tree in message order: folders walked into, and a folder of "Val" elements (a
// multiple-value string) taken as one item of its values' words.
void flatten(const broker::Element& folder, Items& items) {
  for (broker::Element e = folder.firstChild(); e; e = e.nextSibling()) {
    if (e.type() != CCI_ELEMENT_TYPE_NAME) {
      items.emplace_back(e.name(), e.characterValue());
      continue;
    }
    bool values = static_cast<bool>(e.firstChild());
    std::u16string joined;
    for (broker::Element v = e.firstChild(); v && values; v = v.nextSibling()) {
      values = v.type() != CCI_ELEMENT_TYPE_NAME && v.name() == u"Val";
      if (values) joined += (joined.empty() ? u"" : u" ") + v.characterValue();
    }
    if (values) {
      items.emplace_back(e.name(), words(joined));
    } else {
      flatten(e, items);
    }
  }
}

class HarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    corvale_test::setPluginEnvironment(corvale_test::shippedMetadataDir());
    harness_ = std::make_unique<broker::Plugin>(CORVALE_HARNESS_PLUGIN);
    parser_ = std::make_unique<broker::Parser>(*harness_, "FIX");
  }

  // Whether the level its BeginString names has a metadata file.
  static bool hasMetadata(const std::string& message) {
    std::string level;
    for (char c : corvale_test::beginStringOf(message))
      if (c != '.') level += c;
    return std::filesystem::exists(corvale_test::shippedMetadataDir() + "/" + level + ".mtx");
  }

  static std::vector<std::string> benchMessages(const char* file) {
    return corvale_test::readMessages(std::string(CORVALE_SOURCE_DIR) + "/" + file);
  }

  // The error number a message fails with, in its parse or its walk; 0 when it does not fail.
  uint32_t failure(const std::string& message) {
    try {
      broker::Message parsed = parser_->parse(message);
      parsed.complete();
    } catch (const broker::Error& e) {
      return e.number;
    }
    return 0;
  }

  std::unique_ptr<broker::Plugin> harness_;
  std::unique_ptr<broker::Parser> parser_;
};

TEST_F(HarnessTest, WritesEveryMessageOfTheBenchFilesBackAsItCame) {
  const char* lane = std::getenv("CORVALE_FAST_LANE");
  const bool fast = lane == nullptr || std::strcmp(lane, "off") != 0;
  for (const char* file : kBenchFiles) {
    SCOPED_TRACE(file);
    const std::vector<std::string> messages = benchMessages(file);
    ASSERT_GE(messages.size(), 10u);
    size_t written = 0;
    std::unique_ptr<broker::Parser> writer = std::make_unique<broker::Parser>(*harness_, "FIX");
    for (const std::string& message : messages) {
      broker::Message parsed = parser_->parse(message);
      ASSERT_EQ(parsed.parsedLength(), static_cast<int>(message.size()));
      if (hasMetadata(message)) {
        ASSERT_EQ(writer->write(parsed), message);
        ++written;
      } else {
        EXPECT_THROW(writer->write(parsed), broker::Error) << soh(message);
      }
    }
    // The corpus file holds one message of a level without metadata, which Corvale refuses too.
    EXPECT_GE(written + 1, messages.size());
  }
  EXPECT_EQ(broker::fastLaneTaken(), fast);
}

TEST_F(HarnessTest, NamesEveryItemAsCorvaleNamesIt) {
  const std::unique_ptr<broker::Plugin> corvale =
      std::make_unique<broker::Plugin>(CORVALE_PLUGIN_PRODUCTION);
  broker::Parser reference(*corvale, "FIX");
  for (const char* file : kBenchFiles) {
    SCOPED_TRACE(file);
    size_t unknown = 0;
    size_t all = 0;
    for (const std::string& message : benchMessages(file)) {
      Items ours;
      Items theirs;
      flatten(parser_->parse(message).body(), ours);
      flatten(reference.parse(message).body(), theirs);
      ASSERT_EQ(ours.size(), theirs.size()) << soh(message);
      for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(broker::utf8(ours[i].first), broker::utf8(theirs[i].first));
        EXPECT_EQ(broker::utf8(words(ours[i].second)), broker::utf8(theirs[i].second));
        if (ours[i].first.starts_with(u"FX")) ++unknown;
      }
      all += ours.size();
    }
    // Nearly every item is named from the metadata, not after its tag.
    EXPECT_LT(unknown * 100, all);
  }
}

TEST_F(HarnessTest, WritesTheLengthTheCheckSumAndTheTagsOfATreeBuiltByHand) {
  broker::Message tree = parser_->createMessage();
  const broker::Element body = tree.body();
  body.addText("BeginString", "FIX.4.4");
  body.addText("BodyLength", "999");
  body.addText("MsgType", "0");
  body.addText("SenderCompID", "A");
  body.addFolder("Parties").addText("FX9999", "x");
  body.addText("TestReqID", "");
  // Long enough to be summed in more than one run of words, in every byte value but 0 and SOH.
  std::string text;
  std::u16string characters;
  for (int i = 0; i < 3001; ++i) {
    text += static_cast<char>(2 + i % 254);
    characters += static_cast<char16_t>(2 + i % 254);
  }
  body.addText(u"Text", characters);
  const std::string items = soh("35=0|49=A|9999=x|112=|") + "58=" + text + soh("|");
  EXPECT_EQ(parser_->write(tree),
            withCheckSum(soh("8=FIX.4.4|9=") + std::to_string(items.size()) + soh("|") + items));

  const struct {
    const char* what;
    const char* name;
    std::u16string value;
    uint32_t number;
  } refused[] = {
      {"a name without a tag", "NoSuchField", u"x", kBadTag},
      {"a character of two bytes in a word", "Text", u"abc\u03A9", kUnwritable},
      {"a character of two bytes after the words", "Text", u"abcd\u03A9", kUnwritable},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    broker::Message wrong = parser_->createMessage();
    wrong.body().addText("BeginString", "FIX.4.4");
    wrong.body().addText(broker::utf16(r.name), r.value);
    try {
      parser_->write(wrong);
      ADD_FAILURE() << "written";
    } catch (const broker::Error& e) {
      EXPECT_EQ(e.number, r.number);
    }
  }
}

TEST_F(HarnessTest, NamesATagTheLevelDoesNotKnowAfterItsNumber) {
  const std::string message = fixMessage("FIX.4.4", "35=0|9999=x|");
  broker::Message parsed = parser_->parse(message);
  const broker::Element last = parsed.body().lastChild();
  EXPECT_EQ(last.nameUtf8(), "FX9999");
  EXPECT_EQ(last.text(), "x");
  EXPECT_EQ(parser_->write(parsed), message);
}

TEST_F(HarnessTest, ParsesButDoesNotWriteALevelWithoutMetadata) {
  broker::Message parsed = parser_->parse(fixMessage("FIX.3.9", "35=0|49=A|"));
  EXPECT_EQ(parsed.body().lastChild().nameUtf8(), "FX49");
  try {
    parser_->write(parsed);
    ADD_FAILURE() << "a level without metadata was written";
  } catch (const broker::Error& e) {
    EXPECT_EQ(e.number, kNoMetadata);
  }
}

TEST_F(HarnessTest, RefusesWhatIsNotAFixMessage) {
  const std::string good = fixMessage("FIX.4.4", "35=0|49=A|");
  std::string badSum = good;
  badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
  const struct {
    const char* what;
    std::string message;
    uint32_t number;
  } cases[] = {
      {"a CheckSum that is not the sum", badSum, kBadCheckSum},
      {"no CheckSum", soh("8=FIX.4.4|9=5|35=0|"), kBadCheckSum},
      {"no SOH at the end", good.substr(0, good.size() - 1), kBadFraming},
      {"no BeginString", withCheckSum(soh("9=5|35=0|")), kBadFraming},
      {"a letter in a tag", withCheckSum(soh("8=FIX.4.4|9=5|3A=0|")), kBadTag},
      {"an item without '='", withCheckSum(soh("8=FIX.4.4|9=5|35|")), kBadTag},
      {"a tag of seven digits", withCheckSum(soh("8=FIX.4.4|9=5|1234567=0|")), kBadTag},
  };
  EXPECT_EQ(failure(good), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failure(c.message), c.number);
  }
}

}  // namespace

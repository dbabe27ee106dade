// Parse, walk every element reading every value, write, and parse the written bytes again: when
// the first parse and walk succeed, the second parse must succeed and give the same tree.
//
// Input: the first byte chooses the code page (its value modulo six) and the class (bit 6 set:
// FIXONLY); the rest is the message.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mtx/mtx.h"
#include "tests/support/tree_walk.h"

namespace {

constexpr uint8_t kFixOnlyBit = 0x40;
// BeginString bytes the writer keeps in its header.
constexpr size_t kWrittenBeginString = 15;
constexpr uint32_t kNoMetadata = 0xCFFF0016;

// The value of the item with that tag starting at position of the message's characters, or
// nothing when no such item starts there; *end is set after its SOH.
std::optional<std::u16string_view> itemValue(std::u16string_view message, size_t position,
                                             std::u16string_view tagAndEqual, size_t* end) {
  if (message.substr(position, tagAndEqual.size()) != tagAndEqual) return std::nullopt;
  const size_t start = position + tagAndEqual.size();
  const size_t soh = message.find(u'\x01', start);
  if (soh == std::u16string_view::npos) return std::nullopt;
  *end = soh + 1;
  return message.substr(start, soh - start);
}

// The BeginString and BodyLength items of a message that the parser accepted: its bytes are one
// character each in the code page. *bodyStart is set after BodyLength's SOH.
struct Header {
  std::optional<std::u16string_view> beginString;
  std::optional<std::u16string_view> bodyLength;
  size_t bodyStart = 0;
};
Header headerOf(std::u16string_view message) {
  Header header;
  size_t end = 0;
  header.beginString = itemValue(message, 0, u"8=", &end);
  if (header.beginString) header.bodyLength = itemValue(message, end, u"9=", &header.bodyStart);
  return header;
}

// The writer keeps the first 15 bytes of BeginString, up to a zero, and it always writes
// BodyLength as the second item: a message whose BeginString is longer or holds a zero, or whose
// second item is not BodyLength, is written with a header its tree does not hold. The round trip
// of such a message is not compared.
bool writerRewritesHeader(const std::u16string& message) {
  const Header header = headerOf(message);
  return !header.beginString || header.beginString->size() > kWrittenBeginString ||
         header.beginString->find(u'\0') != std::u16string_view::npos || !header.bodyLength;
}

// The metadata of a level, read once; null when the level has none.
const mtx::MetadataImage* levelImage(const std::string& level) {
  static std::map<std::string, std::unique_ptr<mtx::MetadataImage>> images;
  auto found = images.find(level);
  if (found == images.end()) {
    std::string reason;
    found = images
                .emplace(level, mtx::MetadataImage::fromFile(
                                    corvale_fuzz::metadataDir() + "/" + level + ".mtx", &reason))
                .first;
  }
  return found->second.get();
}

// The tag the writer writes for an element name: the metadata's, else the digits after "FX".
std::u16string tagOf(const std::u16string& name, const mtx::MetadataImage& image) {
  const int entry = mtx::findTagByName(image, name.c_str());
  if (entry >= 0) return image.tagText(entry);
  if (name.size() > 2 && name.size() <= 8 && name.starts_with(u"FX") &&
      name.find_first_not_of(u"0123456789", 2) == std::u16string::npos)
    return name.substr(2);
  return {};
}

// A written value read as the writer reads a length: digits only, at most 18; -1 otherwise.
int64_t plainNumber(const std::u16string& text) {
  if (text.empty() || text.size() > 18 || text.find_first_not_of(u"0123456789") != text.npos)
    return -1;
  int64_t value = 0;
  for (char16_t c : text) value = value * 10 + (c - u'0');
  return value;
}

// The values the writer writes otherwise than the tree holds them. It computes BodyLength (the
// characters between it and the 7-character trailer; this also changes when it writes an
// embedded message's items in place of their DATA field), and the length field just before a
// DATA field carries the length of the data as written, unless it already holds exactly that
// number.
class WriterRules {
 public:
  WriterRules(const broker::Message& first, const std::u16string& written,
              const mtx::MetadataImage& image)
      : image_(image) {
    const broker::Element begin = first.body().firstChild();
    const broker::Element length = begin ? begin.nextSibling() : broker::Element();
    if (length && (length.name() == u"BodyLength" || length.name() == u"FX9")) {
      bodyLength_ = length;
      const Header header = headerOf(written);
      writtenBodyLength_ = written.size() - 7 - header.bodyStart;
    }
  }

  std::optional<std::string> operator()(const broker::Element& e) const {
    if (e == bodyLength_) return std::to_string(writtenBodyLength_);
    const broker::Element data = e.nextSibling();
    if (!data || data.type() == CCI_ELEMENT_TYPE_NAME) return std::nullopt;
    const int entry = mtx::findTagByName(image_, data.name().c_str());
    if (entry < 0 || image_.tagEntry(entry).type != mtx::TYPE_DATA) return std::nullopt;
    const std::u16string lengthTag = image_.rawLengthTag(entry);
    if (lengthTag.empty() || lengthTag != tagOf(e.name(), image_)) return std::nullopt;
    const size_t dataLength = data.valueType() == CCI_ELEMENT_TYPE_BYTEARRAY
                                  ? data.bytes().size()
                                  : data.characterValue().size();
    if (e.valueType() == CCI_ELEMENT_TYPE_UTF16 &&
        plainNumber(e.characterValue()) == static_cast<int64_t>(dataLength))
      return std::nullopt;
    return std::to_string(dataLength);
  }

 private:
  const mtx::MetadataImage& image_;
  broker::Element bodyLength_;
  size_t writtenBodyLength_ = 0;
};

// The parser reads a DATA field's length from the item just before it, whatever that item is. When
// that item is BodyLength, whose value the writer computes, the data cannot keep its length: the
// round trip of such a message is not compared.
bool dataFollowsBodyLength(const broker::Message& first, const mtx::MetadataImage& image) {
  const broker::Element begin = first.body().firstChild();
  const broker::Element length = begin ? begin.nextSibling() : broker::Element();
  const broker::Element data = length ? length.nextSibling() : broker::Element();
  if (!data || data.type() == CCI_ELEMENT_TYPE_NAME) return false;
  const int entry = mtx::findTagByName(image, data.name().c_str());
  return entry >= 0 && image.tagEntry(entry).type == mtx::TYPE_DATA;
}

// A field the definitions hide makes no element, so the writer cannot write it back. Where it
// closed a repeating group, the fields after it join the group when the written message is parsed
// again: a message that holds such a field beside a group is not compared.
bool hiddenFieldBesideGroup(const broker::Message& first, const std::u16string& original,
                            const mtx::MetadataImage& image) {
  bool group = false;
  for (broker::Element e = first.body().firstChild(); e && !group; e = e.nextSibling())
    group = e.type() == CCI_ELEMENT_TYPE_NAME;
  if (!group) return false;
  for (size_t start = 0; start < original.size();) {
    const size_t end = std::min(original.find(u'\x01', start), original.size());
    const std::u16string_view item(original.data() + start, end - start);
    const size_t equals = item.find(u'=');
    if (equals != std::u16string_view::npos) {
      const int entry = image.lookupTag(item.substr(0, equals));
      if (entry >= 0 && (image.tagEntry(entry).flags2 & mtx::NO_ELEMENT) != 0) return true;
    }
    start = end + 1;
  }
  return false;
}

// The level of a message: its BeginString without the dots.
std::string levelOf(std::u16string_view beginString) {
  std::string level;
  for (char16_t c : beginString)
    if (c != u'.') level += static_cast<char>(c);
  return level;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The stand-in broker keeps its log in memory; every input starts with an empty one.
  broker::clearLog();
  const int codePage = corvale_fuzz::codePageOf(data[0] & ~kFixOnlyBit);
  const char* className = (data[0] & kFixOnlyBit) != 0 ? "FIXONLY" : "FIX";
  const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
  const broker::Properties properties{.messageSet = "", .ccsid = codePage};

  broker::Parser parser(corvale_fuzz::linkedPlugin(), className);
  std::optional<broker::Message> first;
  std::string firstTree;
  try {
    first.emplace(parser.parse(message, properties));
    firstTree = corvale_test::walkTree(first->body());
  } catch (const broker::Error&) {
    return 0;  // a message the parser rejects: nothing to write
  }

  std::string written;
  try {
    written = parser.write(*first);
  } catch (const broker::Error& e) {
    // A level without metadata is parsed with undefined names but cannot be written.
    if (e.number == kNoMetadata) return 0;
    corvale_fuzz::fail("the write of a parsed tree failed: " + e.describe(), firstTree);
  }
  const std::u16string original = broker::toUnicode(message, codePage);
  if (writerRewritesHeader(original)) return 0;
  const mtx::MetadataImage* image = levelImage(levelOf(*headerOf(original).beginString));
  if (image == nullptr) corvale_fuzz::fail("a level was written without its metadata", firstTree);
  if (dataFollowsBodyLength(*first, *image)) return 0;
  if (hiddenFieldBesideGroup(*first, original, *image)) return 0;

  broker::Parser other(corvale_fuzz::linkedPlugin(), className);
  std::string secondTree;
  try {
    broker::Message second = other.parse(written, properties);
    secondTree = corvale_test::walkTree(second.body());
  } catch (const broker::Error& e) {
    corvale_fuzz::fail("the written message does not parse: " + e.describe(), firstTree, written);
  }
  const std::string expected = corvale_test::walkTree(
      first->body(), WriterRules(*first, broker::toUnicode(written, codePage), *image));
  if (secondTree != expected)
    corvale_fuzz::fail("the written message parses into another tree", expected, secondTree);
  return 0;
}

// Parse, walk every element reading every value, write, and parse the written bytes again: when
// the first parse and walk succeed, the second parse must succeed and give the same tree.
//
// Input: the first byte chooses the code page (its value modulo six) and the class (bit 6 set:
// FIXONLY); the rest is the message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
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

// The writer keeps the first 15 bytes of BeginString, and it always writes BodyLength as the
// second item: a message whose BeginString is longer, or whose second item is not BodyLength,
// is written with a header its tree does not hold. The round trip of such a message is not
// compared.
bool writerRewritesHeader(const std::u16string& message) {
  const Header header = headerOf(message);
  return !header.beginString || header.beginString->size() > kWrittenBeginString ||
         !header.bodyLength;
}

// The tree the written message must give: the first tree, except that the writer computes
// BodyLength (the characters between it and the 7-character trailer), which also changes when it
// writes an embedded message's items in place of their DATA field.
std::string expectedTree(const std::string& firstTree, const std::u16string& written) {
  const Header header = headerOf(written);
  const size_t lineStart = firstTree.find('\n') + 1;
  constexpr std::string_view kBodyLength = "BodyLength=";
  if (!header.bodyLength || lineStart == 0 ||
      firstTree.compare(lineStart, kBodyLength.size(), kBodyLength) != 0)
    return firstTree;
  const size_t lineEnd = firstTree.find('\n', lineStart);
  const size_t realLength =
      written.size() >= header.bodyStart + 7 ? written.size() - 7 - header.bodyStart : 0;
  return firstTree.substr(0, lineStart) + std::string(kBodyLength) + std::to_string(realLength) +
         firstTree.substr(lineEnd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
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
  if (writerRewritesHeader(broker::toUnicode(message, codePage))) return 0;

  broker::Parser other(corvale_fuzz::linkedPlugin(), className);
  std::string secondTree;
  try {
    broker::Message second = other.parse(written, properties);
    secondTree = corvale_test::walkTree(second.body());
  } catch (const broker::Error& e) {
    corvale_fuzz::fail("the written message does not parse: " + e.describe(), firstTree, written);
  }
  const std::string expected = expectedTree(firstTree, broker::toUnicode(written, codePage));
  if (secondTree != expected)
    corvale_fuzz::fail("the written message parses into another tree", expected, secondTree);
  return 0;
}

// Arbitrary bytes as a metadata file. The loader accepts or rejects them; on what it accepts every
// search runs on every entry it holds, and the plug-in loads the same bytes through its cache and
// parses and writes a message of that level with them.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "metadata.h"
#include "mtx/mtx.h"
#include "tests/support/tree_walk.h"

namespace {

constexpr char kLevel[] = "FUZZ";
constexpr int kMessageItems = 32;

// Every search on every entry: the answers must be entries of the image (or -1).
void searchEverything(const mtx::MetadataImage& image) {
  const auto inRange = [&](int entry, int count) { return entry >= -1 && entry < count; };
  for (int i = 0; i < image.maxVars(); ++i) {
    corvale_fuzz::require(inRange(mtx::findTagByNumber(image, image.tagText(i)), image.maxVars()),
                          "search by tag gave no entry of the image");
    corvale_fuzz::require(inRange(mtx::findTagByName(image, image.fieldName(i)), image.maxVars()),
                          "search by name gave no entry of the image");
    image.narrowText(image.tagEntry(i).nameOffset);
    image.narrowText(image.tagEntry(i).tagOffset);
  }
  for (int r = 0; r < image.repeatCount(); ++r) {
    const mtx::RepeatEntry entry = image.repeatEntry(r);
    const std::string messageType(entry.messageType, strnlen(entry.messageType, 8));
    // The allowed items as the parser reads them when the group opens: texts up to an empty one.
    for (const char16_t* item = image.allowedItems(r); *item != 0;
         item += std::char_traits<char16_t>::length(item) + 1) {
    }
    const int found = mtx::findRepeatDefinition(image, messageType.c_str(),
                                                image.unicodeText(entry.countTagOffset),
                                                image.unicodeText(entry.firstTagOffset));
    corvale_fuzz::require(inRange(found, image.repeatCount()),
                          "search for a repeat definition gave no entry of the image");
    // The parser asks by the numbers when both tags are plain numbers: the same answer.
    const int32_t countNumber = mtx::plainTagNumber(image.unicodeText(entry.countTagOffset));
    const int32_t firstNumber = mtx::plainTagNumber(image.unicodeText(entry.firstTagOffset));
    if (countNumber >= 0 && firstNumber >= 0) {
      corvale_fuzz::require(
          mtx::findRepeatDefinition(image, messageType.c_str(), countNumber, firstNumber) == found,
          "search for a repeat definition by numbers differs from the search by texts");
    }
    image.groupName(r);
  }
}

// A message of the level with an item for each of the image's first entries whose tag the parser
// can read (one to six digits).
std::string messageFor(const mtx::MetadataImage& image) {
  std::string body = "35=D\x01";
  for (int i = 0; i < image.maxVars() && i < kMessageItems; ++i) {
    std::string tag;
    for (const char16_t* c = image.tagText(i); *c != 0 && tag.size() <= 6; ++c)
      tag += *c >= u'0' && *c <= u'9' ? static_cast<char>(*c) : 'x';
    if (tag.empty() || tag.size() > 6 || tag.find('x') != std::string::npos) continue;
    body += tag + "=1\x01";
  }
  std::string message = std::string("8=") + kLevel + "\x01" + body;
  unsigned sum = 0;
  for (unsigned char c : message) sum += c;
  const std::string digits = std::to_string(1000 + sum % 256).substr(1);
  return message + "10=" + digits + "\x01";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = corvale_fuzz::scratchFolder();
  broker::Plugin& plugin = corvale_fuzz::linkedPlugin(folder);
  // The stand-in broker keeps its log in memory; every input starts with an empty one.
  broker::clearLog();

  std::string reason;
  std::unique_ptr<mtx::MetadataImage> image =
      mtx::MetadataImage::fromBytes(std::vector<uint8_t>(data, data + size), &reason);
  if (image) searchEverything(*image);

  {
    std::ofstream out(folder + "/" + kLevel + ".mtx", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  removeMetaDataEntry(kLevel);
  broker::Parser parser(plugin, "FIX");
  const std::string message = messageFor(image ? *image : *mtx::MetadataImage::makeDefault());
  try {
    broker::Message parsed = parser.parse(message);
    corvale_test::walkTree(parsed.body());
    parser.write(parsed);
  } catch (const broker::Error&) {
    // A field whose type the message's value does not fit, or a level the cache rejected.
  }
  for (int slot = 0; slot < kCacheSlots; ++slot)
    corvale_fuzz::require(cacheSlotState(slot).inUseCount == 0,
                          "a metadata slot is still held after the message");
  return 0;
}

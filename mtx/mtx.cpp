// mtx - records, type codes, image loading with validation, and the indexed searches.
#include "mtx/mtx.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace mtx {

namespace {

// ---- Little-endian fields

uint16_t getU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

int32_t getI32(const uint8_t* p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
               (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(v);
}

void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void putI32(uint8_t* p, int32_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// ---- Type codes

struct TypeName {
  const char* keyword;
  const char* display;
};

// Indexed by type code.
constexpr TypeName kTypes[kTypeCount] = {
    {"INT", "Integer"},
    {"FLOAT", "Float"},
    {"QTY", "Quantity"},
    {"PRICE", "Price"},
    {"PRICEOFFSET", "Price Ofs"},
    {"AMT", "Amount"},
    {"CHAR", "Char"},
    {"BOOLEAN", "Bool"},
    {"STRING", "String"},
    {"MULTIPLEVALUESTRING", "Multi Str"},
    {"CURRENCY", "Currency"},
    {"EXCHANGE", "Exchange"},
    {"UTCTIMESTAMP", "Timestamp"},
    {"UTCTIMEONLY", "Time Only"},
    {"UTCDATE", "Date Only"},
    {"LOCALMKTDATE", "Market Dt"},
    {"DATA", "Raw"},
    {"MONTH-YEAR", "YYYYMM"},
    {"DAY-OF-MONTH", "Day of Mon"},
};

std::string describe(const char* what, long long value) {
  return std::string(what) + " " + std::to_string(value);
}

}  // namespace

// ---- Records

MetadataHeader decodeHeader(const uint8_t* in) {
  MetadataHeader h{};
  h.headerLength = in[0];
  h.version = in[1];
  h.reserved1 = getU16(in + 2);
  h.maxVars = getI32(in + 4);
  h.reserved2 = getI32(in + 8);
  h.namesOffset = getI32(in + 12);
  h.unicodeOffset = getI32(in + 16);
  h.repeatOffset = getI32(in + 20);
  h.repeatCount = getI32(in + 24);
  h.reserved3 = getI32(in + 28);
  return h;
}

void encodeHeader(const MetadataHeader& h, uint8_t* out) {
  out[0] = h.headerLength;
  out[1] = h.version;
  putU16(out + 2, h.reserved1);
  putI32(out + 4, h.maxVars);
  putI32(out + 8, h.reserved2);
  putI32(out + 12, h.namesOffset);
  putI32(out + 16, h.unicodeOffset);
  putI32(out + 20, h.repeatOffset);
  putI32(out + 24, h.repeatCount);
  putI32(out + 28, h.reserved3);
}

TagEntry decodeTagEntry(const uint8_t* in) {
  TagEntry e{};
  e.nameOffset = getI32(in);
  e.nameUnicodeOffset = getI32(in + 4);
  e.tagOffset = getI32(in + 8);
  e.tagUnicodeOffset = getI32(in + 12);
  e.rawLenUnicodeOffset = getI32(in + 16);
  e.type = static_cast<int8_t>(in[20]);
  e.flags = in[21];
  e.flags2 = in[22];
  e.reserved = in[23];
  return e;
}

void encodeTagEntry(const TagEntry& e, uint8_t* out) {
  putI32(out, e.nameOffset);
  putI32(out + 4, e.nameUnicodeOffset);
  putI32(out + 8, e.tagOffset);
  putI32(out + 12, e.tagUnicodeOffset);
  putI32(out + 16, e.rawLenUnicodeOffset);
  out[20] = static_cast<uint8_t>(e.type);
  out[21] = e.flags;
  out[22] = e.flags2;
  out[23] = e.reserved;
}

RepeatEntry decodeRepeatEntry(const uint8_t* in) {
  RepeatEntry e{};
  std::memcpy(e.messageType, in, sizeof e.messageType);
  e.groupNameOffset = getI32(in + 8);
  e.reserved1 = getI32(in + 12);
  e.firstTagOffset = getI32(in + 16);
  e.countTagOffset = getI32(in + 20);
  e.itemsOffset = getI32(in + 24);
  e.reserved2 = getI32(in + 28);
  return e;
}

void encodeRepeatEntry(const RepeatEntry& e, uint8_t* out) {
  std::memcpy(out, e.messageType, sizeof e.messageType);
  putI32(out + 8, e.groupNameOffset);
  putI32(out + 12, e.reserved1);
  putI32(out + 16, e.firstTagOffset);
  putI32(out + 20, e.countTagOffset);
  putI32(out + 24, e.itemsOffset);
  putI32(out + 28, e.reserved2);
}

// ---- Type codes

const char* typeKeyword(int code) {
  return code >= 0 && code < kTypeCount ? kTypes[code].keyword : "";
}

const char* typeDisplayName(int code) {
  return code >= 0 && code < kTypeCount ? kTypes[code].display : "";
}

int typeCodeFromKeyword(std::string_view keyword) {
  std::string upper(keyword);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (int code = 0; code < kTypeCount; ++code) {
    if (upper == kTypes[code].keyword) return code;
  }
  return TYPE_UNKNOWN;
}

// ---- Hashing, probing and scanning texts

namespace {

// Hashes texts eight bytes (four Unicode units) at a time: each word is multiplied into the
// state, and the final mix brings the upper bits down, since a table slot is chosen by the lowest
// bits. Equal texts give equal hashes within a process; the values are never stored.
class Hasher {
 public:
  void add(uint64_t word) { state_ = (state_ ^ word) * kMultiplier; }
  // A text's size and bytes: whole words, then its last eight bytes (overlapping the words
  // before), or for a short text two overlapping halves or three single bytes; no read leaves the
  // text.
  void addBytes(const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    add(size);
    if (size >= 8) {
      for (size_t i = 0; i + 8 < size; i += 8) add(load<uint64_t>(bytes + i));
      add(load<uint64_t>(bytes + size - 8));
    } else if (size >= 4) {
      add(load<uint32_t>(bytes) | (uint64_t{load<uint32_t>(bytes + size - 4)} << 32));
    } else if (size > 0) {
      add(bytes[0] | (uint64_t{bytes[size / 2]} << 8) | (uint64_t{bytes[size - 1]} << 16));
    }
  }
  void addText(std::u16string_view text) { addBytes(text.data(), text.size() * sizeof(char16_t)); }
  uint64_t finish() const {
    const uint64_t mixed = (state_ ^ (state_ >> 32)) * kMultiplier;
    return mixed ^ (mixed >> 29);
  }

 private:
  template <class Word>
  static Word load(const uint8_t* at) {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
  }
  static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
  uint64_t state_ = 0;
};

uint64_t textHash(std::u16string_view text) {
  Hasher hasher;
  hasher.addText(text);
  return hasher.finish();
}

// The lengths, then the units as one block of memory (the standard comparison of 16-bit texts
// goes unit by unit).
bool sameText(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

// A zero-terminated text against a key; reads no further than the text's terminator.
bool textEquals(const char16_t* text, std::u16string_view key) {
  for (char16_t unit : key) {
    if (*text == 0 || *text != unit) return false;
    ++text;
  }
  return *text == 0;
}

// Slots for a table of `keys` keys: a power of two, at least twice as many, so probes stay short.
size_t tableSize(size_t keys) {
  size_t size = 16;
  while (size < 2 * keys) size *= 2;
  return size;
}

// Linear probing in a power-of-two table that is never full: the first slot from the hash's
// home that is free or holds the key.
template <class Slot, class IsFree, class Holds>
size_t probe(const std::vector<Slot>& table, uint64_t hash, IsFree isFree, Holds holds) {
  const size_t mask = table.size() - 1;
  size_t i = hash & mask;
  while (!isFree(table[i]) && !holds(table[i])) i = (i + 1) & mask;
  return i;
}

// Four units from `at` as one word, the first unit in the lowest 16 bits whatever the host's
// byte order.
uint64_t loadUnits(const char16_t* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::big) {
    word = (word >> 32) | (word << 32);
    word = ((word >> 16) & 0x0000FFFF0000FFFFu) | ((word & 0x0000FFFF0000FFFFu) << 16);
  }
  return word;
}

// Bit 15 of each 16-bit lane of the result is set where that lane of word is 0. Exact: the
// addition sets bit 15 of a lane when its lower 15 bits are not all 0, and never carries out of
// the lane.
uint64_t zeroUnits(uint64_t word) {
  constexpr uint64_t kLow15 = 0x7FFF7FFF7FFF7FFFu;
  constexpr uint64_t kTop = 0x8000800080008000u;
  return ~(((word & kLow15) + kLow15) | word) & kTop;
}

struct ItemsList {
  size_t size;  // units before the closing empty text
  uint64_t hash;
};

// The items list at `list`: texts up to the first empty one, which begins at a 0 unit that is
// either the list's first unit or follows another 0. Four units at a time; the last word may take
// up to three units past the closing 0, which the image's buffer holds. The list must end inside
// its area (validated).
ItemsList scanItems(const char16_t* list) {
  Hasher hasher;
  uint64_t zeroBefore = uint64_t{1} << 15;  // a list whose first unit is 0 is empty
  for (size_t at = 0;; at += 4) {
    const uint64_t word = loadUnits(list + at);
    const uint64_t zeros = zeroUnits(word);
    const uint64_t ends = zeros & ((zeros << 16) | zeroBefore);
    if (ends != 0) {
      const int inside = std::countr_zero(ends) / 16;  // lanes of this word inside the list
      hasher.add(word & ((uint64_t{1} << (16 * inside)) - 1));
      const size_t size = at + static_cast<size_t>(inside);
      hasher.add(size);
      return {size, hasher.finish()};
    }
    hasher.add(word);
    zeroBefore = zeros >> 48;
  }
}

// Calls visit with each item (a text without its terminator) of a list of `size` units.
template <class Visit>
void forEachItem(const char16_t* list, size_t size, Visit visit) {
  for (size_t at = 0; at < size;) {
    const std::u16string_view item(list + at);
    visit(item);
    at += item.size() + 1;
  }
}

// The sets of allowed items of the repeat entries' lists, one set per distinct list. A group
// allowed in many messages has one list per message, all alike, so the list last seen with the
// same count and first tag is tried first, with one comparison of memory. Any other list is
// scanned for its end, hashed, and matched by its text against the distinct lists so far.
class ItemsSets {
 public:
  // area: the Unicode names area up to and with its last 0 unit; lists: how many will be asked.
  ItemsSets(const char16_t* area, size_t areaUnits, size_t lists, int32_t numberLimit)
      : area_(area),
        areaUnits_(areaUnits),
        numberLimit_(numberLimit),
        byText_(tableSize(lists), 0),
        byGroup_(tableSize(lists), 0) {}

  // The number in *sets of the set of the list at offset (validated: it ends inside the area);
  // a new list's set is added to *sets. groupHash: the hash of the count and first tag texts.
  uint32_t find(int32_t offset, uint64_t groupHash,
                std::vector<std::shared_ptr<const GroupItems>>* sets) {
    uint32_t& recent = byGroup_[groupHash & (byGroup_.size() - 1)];
    if (recent != 0 && holds(distinct_[recent - 1], offset)) return recent - 1;
    const char16_t* list = area_ + offset;
    const ItemsList scanned = scanItems(list);
    const size_t slot = probe(
        byText_, scanned.hash, [](uint32_t s) { return s == 0; },
        [&](uint32_t s) {
          const Distinct& d = distinct_[s - 1];
          return d.hash == scanned.hash && d.size == scanned.size &&
                 std::memcmp(d.list, list, scanned.size * sizeof(char16_t)) == 0;
        });
    if (byText_[slot] == 0) {
      distinct_.push_back(Distinct{scanned.hash, list, scanned.size});
      sets->push_back(makeSet(list, scanned.size));
      byText_[slot] = static_cast<uint32_t>(distinct_.size());
    }
    recent = byText_[slot];
    return recent - 1;
  }

 private:
  struct Distinct {
    uint64_t hash;
    const char16_t* list;
    size_t size;  // units before the closing empty text
  };

  // Whether the list at offset is d's list: the same units, then the closing 0. Since d's list
  // has no earlier end, neither has this one.
  bool holds(const Distinct& d, int32_t offset) const {
    const auto at = static_cast<size_t>(offset);
    return at + d.size < areaUnits_ &&
           std::memcmp(area_ + at, d.list, d.size * sizeof(char16_t)) == 0 &&
           area_[at + d.size] == 0;
  }

  // The items as numbers, the bitmap sized once for the largest.
  std::shared_ptr<const GroupItems> makeSet(const char16_t* list, size_t size) {
    auto items = std::make_shared<GroupItems>();
    numbers_.clear();
    int32_t largest = -1;
    forEachItem(list, size, [&](std::u16string_view item) {
      const int32_t number = plainTagNumber(item);
      if (number < 0 || number >= numberLimit_) {
        items->complete = false;
        return;
      }
      numbers_.push_back(number);
      if (number > largest) largest = number;
    });
    items->bits.assign(static_cast<size_t>(largest + 64) / 64, 0);
    for (int32_t number : numbers_)
      items->bits[static_cast<size_t>(number) >> 6] |= uint64_t{1} << (number & 63);
    return items;
  }

  const char16_t* area_;
  size_t areaUnits_;
  int32_t numberLimit_;
  std::vector<Distinct> distinct_;
  std::vector<uint32_t> byText_;   // distinct list number + 1; 0: free
  std::vector<uint32_t> byGroup_;  // by group hash: the last list's number + 1; 0: none
  std::vector<int32_t> numbers_;   // scratch of makeSet
};

// The position of the last 0 of an area; -1 when there is none. A text at offset o ends inside
// its area exactly when o is at or before it.
template <class Unit>
int64_t lastZero(const Unit* area, size_t size) {
  for (size_t i = size; i-- > 0;) {
    if (area[i] == 0) return static_cast<int64_t>(i);
  }
  return -1;
}

bool headerFits(size_t fileSize, std::string* reason) {
  if (fileSize >= static_cast<size_t>(kHeaderSize)) return true;
  if (reason) {
    *reason = "file of " + std::to_string(fileSize) + " bytes is shorter than its 32-byte header";
  }
  return false;
}

// Zero bytes after a file in the image's buffer: room for a word read at the last unit of a text.
constexpr size_t kSlack = sizeof(uint64_t);

}  // namespace

// ---- Image

std::unique_ptr<MetadataImage> MetadataImage::fromFile(const std::string& path,
                                                       std::string* reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (reason) *reason = "cannot open " + path;
    return nullptr;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || !in) {
    if (reason) *reason = "cannot read " + path;
    return nullptr;
  }
  if (!headerFits(static_cast<size_t>(size), reason)) return nullptr;
  // The header says where the Unicode names area lies, and so where in the buffer the file goes;
  // then the whole file is read there at once (the FIXT11 file is megabytes long).
  uint8_t head[kHeaderSize];
  std::unique_ptr<MetadataImage> image(new MetadataImage());
  bool read = static_cast<bool>(in.read(reinterpret_cast<char*>(head), kHeaderSize));
  if (read) {
    image->allocate(static_cast<size_t>(size), decodeHeader(head).unicodeOffset);
    std::memcpy(image->fileBytes(), head, kHeaderSize);
    in.read(reinterpret_cast<char*>(image->fileBytes() + kHeaderSize), size - kHeaderSize);
    read = !in.bad() && in.gcount() == size - kHeaderSize;
  }
  if (!read) {
    if (reason) *reason = "cannot read " + path;
    return nullptr;
  }
  if (!image->load(reason)) return nullptr;
  return image;
}

std::unique_ptr<MetadataImage> MetadataImage::fromBytes(std::vector<uint8_t> file,
                                                        std::string* reason) {
  if (!headerFits(file.size(), reason)) return nullptr;
  std::unique_ptr<MetadataImage> image(new MetadataImage());
  image->allocate(file.size(), decodeHeader(file.data()).unicodeOffset);
  std::memcpy(image->fileBytes(), file.data(), file.size());
  if (!image->load(reason)) return nullptr;
  return image;
}

std::unique_ptr<MetadataImage> MetadataImage::makeDefault() {
  constexpr size_t kAreaSize = 64;  // the names and the Unicode names area, both all zero
  std::unique_ptr<MetadataImage> image(new MetadataImage());
  image->allocate(kHeaderSize + kAreaSize, kHeaderSize);
  std::memset(image->fileBytes(), 0, kHeaderSize + kAreaSize);
  image->header_.headerLength = kHeaderSize;
  image->names_ = reinterpret_cast<const char*>(image->fileBytes() + kHeaderSize);
  image->namesSize_ = kAreaSize;
  image->unicode_ = image->storage_.get() + (image->shift_ + kHeaderSize) / 2;
  image->unicodeUnits_ = kAreaSize / 2;
  return image;
}

void MetadataImage::allocate(size_t fileSize, int32_t unicodeOffset) {
  shift_ = static_cast<uint32_t>(unicodeOffset) & 1;
  fileSize_ = fileSize;
  const size_t units = (shift_ + fileSize + kSlack + 1) / 2;
  // Not zero-filled: the file's bytes go there next; only the bytes around them are cleared.
  storage_ = std::make_unique_for_overwrite<char16_t[]>(units);
  uint8_t* bytes = reinterpret_cast<uint8_t*>(storage_.get());
  std::memset(bytes, 0, shift_);
  std::memset(bytes + shift_ + fileSize, 0, 2 * units - shift_ - fileSize);
}

bool MetadataImage::load(std::string* reason) {
  std::string why;
  if (!validate(&why)) {
    if (reason) *reason = why;
    return false;
  }
  buildIndexes();
  return true;
}

// Every count and offset is checked against the file once, here, with arithmetic that cannot
// overflow (64-bit values built from 32-bit fields, divisions instead of products). Afterwards
// every text that a record refers to is known to end inside its own area.
bool MetadataImage::validate(std::string* reason) {
  header_ = decodeHeader(fileBytes());
  const MetadataHeader& h = header_;
  const auto fileSize = static_cast<int64_t>(fileSize_);
  if (h.maxVars < 0) {
    *reason = describe("negative tag entry count", h.maxVars);
    return false;
  }
  if (h.repeatCount < 0) {
    *reason = describe("negative repeat entry count", h.repeatCount);
    return false;
  }
  if (h.maxVars > (fileSize - kHeaderSize) / kTagEntrySize) {
    *reason = describe("tag entry count larger than the file holds:", h.maxVars);
    return false;
  }
  const int64_t entriesEnd = kHeaderSize + static_cast<int64_t>(h.maxVars) * kTagEntrySize;
  if (h.namesOffset < entriesEnd || h.namesOffset > fileSize) {
    *reason = describe("names area offset out of range:", h.namesOffset);
    return false;
  }
  if (h.unicodeOffset < h.namesOffset || h.unicodeOffset > fileSize) {
    *reason = describe("Unicode names area offset out of range:", h.unicodeOffset);
    return false;
  }
  if (h.repeatOffset < h.unicodeOffset || h.repeatOffset > fileSize) {
    *reason = describe("repeat entries offset out of range:", h.repeatOffset);
    return false;
  }
  if (h.repeatCount > (fileSize - h.repeatOffset) / kRepeatEntrySize) {
    *reason = describe("repeat entry count larger than the file holds:", h.repeatCount);
    return false;
  }

  maxVars_ = h.maxVars;
  repeatCount_ = h.repeatCount;
  names_ = reinterpret_cast<const char*>(fileBytes() + h.namesOffset);
  // The area starts on a unit boundary of storage_ (allocate placed the file so).
  char16_t* units = storage_.get() + (shift_ + static_cast<size_t>(h.unicodeOffset)) / 2;
  const size_t unitCount = static_cast<size_t>(h.repeatOffset - h.unicodeOffset) / 2;
  if constexpr (std::endian::native != std::endian::little) {
    for (size_t i = 0; i < unitCount; ++i)
      units[i] = static_cast<char16_t>(getU16(reinterpret_cast<const uint8_t*>(units + i)));
  }
  unicode_ = units;
  const int64_t lastNameNul =
      lastZero(names_, static_cast<size_t>(h.unicodeOffset - h.namesOffset));
  const int64_t lastUnitNul = lastZero(unicode_, unitCount);
  // What lies past an area's last NUL belongs to no text: the accessors read it as empty.
  namesSize_ = static_cast<size_t>(lastNameNul + 1);
  unicodeUnits_ = static_cast<size_t>(lastUnitNul + 1);
  return validateTagEntries(lastNameNul, lastUnitNul, reason) &&
         validateRepeatEntries(lastUnitNul, reason);
}

bool MetadataImage::validateTagEntries(int64_t lastNameNul, int64_t lastUnitNul,
                                       std::string* reason) {
  auto narrowOk = [&](int32_t offset) { return offset >= 0 && offset <= lastNameNul; };
  auto unitOk = [&](int32_t offset) { return offset >= 0 && offset <= lastUnitNul; };
  const uint8_t* records = fileBytes() + kHeaderSize;
  tags_.reserve(static_cast<size_t>(maxVars_));
  for (int i = 0; i < maxVars_; ++i) {
    const TagEntry e = decodeTagEntry(records + static_cast<size_t>(i) * kTagEntrySize);
    const char* bad = nullptr;
    if (!narrowOk(e.nameOffset)) {
      bad = "name";
    } else if (!narrowOk(e.tagOffset)) {
      bad = "tag text";
    } else if (!unitOk(e.nameUnicodeOffset)) {
      bad = "Unicode name";
    } else if (!unitOk(e.tagUnicodeOffset)) {
      bad = "Unicode tag text";
    } else if (!unitOk(e.rawLenUnicodeOffset)) {
      bad = "raw-length tag text";
    }
    if (bad) {
      *reason = "tag entry " + std::to_string(i) + ": " + bad +
                " outside its area or not terminated inside it";
      return false;
    }
    tags_.push_back(e);
  }
  return true;
}

bool MetadataImage::validateRepeatEntries(int64_t lastUnitNul, std::string* reason) {
  auto unitOk = [&](int32_t offset) { return offset >= 0 && offset <= lastUnitNul; };
  // An items list ends at its first empty text: a 0 unit at its start or right after another 0.
  // So a list reaches its end inside the area exactly when it is empty or starts at or before
  // the area's last pair of 0 units.
  int64_t lastPair = -1;
  for (size_t i = unicodeUnits_; i-- > 1;) {
    if (unicode_[i] == 0 && unicode_[i - 1] == 0) {
      lastPair = static_cast<int64_t>(i - 1);
      break;
    }
  }
  auto listOk = [&](int32_t offset) {
    return offset >= 0 && static_cast<size_t>(offset) < unicodeUnits_ &&
           (unicode_[offset] == 0 || offset <= lastPair);
  };
  const uint8_t* records = fileBytes() + header_.repeatOffset;
  repeats_.reserve(static_cast<size_t>(repeatCount_));
  for (int i = 0; i < repeatCount_; ++i) {
    const RepeatEntry e = decodeRepeatEntry(records + static_cast<size_t>(i) * kRepeatEntrySize);
    const char* bad = nullptr;
    if (std::memchr(e.messageType, 0, sizeof e.messageType) == nullptr) {
      bad = "message type not terminated inside its 8 bytes";
    } else if (!unitOk(e.groupNameOffset)) {
      bad = "group name outside the Unicode names area or not terminated inside it";
    } else if (!unitOk(e.firstTagOffset)) {
      bad = "first tag text outside the Unicode names area or not terminated inside it";
    } else if (!unitOk(e.countTagOffset)) {
      bad = "count tag text outside the Unicode names area or not terminated inside it";
    } else if (!listOk(e.itemsOffset)) {
      bad = "allowed items outside the Unicode names area or not ended inside it";
    }
    if (bad) {
      *reason = "repeat entry " + std::to_string(i) + ": " + bad;
      return false;
    }
    repeats_.push_back(e);
  }
  return true;
}

void MetadataImage::buildIndexes() {
  std::vector<int32_t> numbers(tags_.size());
  int32_t largestTag = -1;
  for (size_t i = 0; i < tags_.size(); ++i) {
    numbers[i] = plainTagNumber(unicodeView(tags_[i].tagUnicodeOffset));
    if (numbers[i] < kDenseTagLimit && numbers[i] > largestTag) largestTag = numbers[i];
  }
  byTagNumber_.assign(static_cast<size_t>(largestTag + 1), -1);
  byTag_.reserve(tags_.size());
  byName_.reserve(tags_.size());
  nameLengths_.resize(tags_.size());
  for (size_t i = 0; i < tags_.size(); ++i) {
    nameLengths_[i] = static_cast<int32_t>(unicodeView(tags_[i].nameUnicodeOffset).size());
    // insert keeps an existing key: the earliest entry wins, as in a scan from the start.
    byTag_.insert(unicodeView(tags_[i].tagUnicodeOffset), static_cast<int>(i));
    byName_.insert(unicodeView(tags_[i].nameUnicodeOffset), static_cast<int>(i));
    const int32_t number = numbers[i];
    if (number >= 0 && number < kDenseTagLimit && byTagNumber_[static_cast<size_t>(number)] < 0)
      byTagNumber_[static_cast<size_t>(number)] = static_cast<int32_t>(i);
  }
  buildRepeatIndexes();
}

namespace {

struct RepeatHashes {
  uint64_t group;  // of the count and first tag texts
  uint64_t key;    // of those and the message type
};

RepeatHashes repeatHashes(std::string_view messageType, std::u16string_view countTag,
                          std::u16string_view firstTag) {
  Hasher hasher;
  hasher.addText(countTag);
  hasher.addText(firstTag);
  const uint64_t group = hasher.finish();
  hasher.addBytes(messageType.data(), messageType.size());
  return {group, hasher.finish()};
}

uint64_t repeatNumbersHash(uint64_t typeKey, int32_t countNumber, int32_t firstNumber) {
  Hasher hasher;
  hasher.add(typeKey);
  hasher.add(uint64_t{static_cast<uint32_t>(countNumber)} << 32 |
             static_cast<uint32_t>(firstNumber));
  return hasher.finish();
}

// Every table slot type keeps -1 in `entry` while free.
constexpr auto isFreeSlot = [](const auto& slot) { return slot.entry < 0; };
constexpr auto isFreeEntry = [](int32_t entry) { return entry < 0; };

}  // namespace

bool MetadataImage::repeatHasKey(int entry, std::string_view messageType,
                                 std::u16string_view countTag, std::u16string_view firstTag) const {
  const RepeatEntry& e = repeats_[static_cast<size_t>(entry)];
  return messageType.size() < sizeof e.messageType &&
         std::memcmp(e.messageType, messageType.data(), messageType.size()) == 0 &&
         e.messageType[messageType.size()] == 0 &&
         textEquals(unicodeText(e.countTagOffset), countTag) &&
         textEquals(unicodeText(e.firstTagOffset), firstTag);
}

void MetadataImage::buildRepeatIndexes() {
  byRepeatKey_.assign(tableSize(repeats_.size()), RepeatSlot{});
  byRepeatNumbers_.assign(tableSize(repeats_.size()), -1);
  repeatNumbers_.assign(repeats_.size(), RepeatNumbers{});
  groupItemsIndex_.reserve(repeats_.size());
  ItemsSets sets(unicode_, unicodeUnits_, repeats_.size(), kDenseTagLimit);
  for (size_t i = 0; i < repeats_.size(); ++i) {
    const RepeatEntry& e = repeats_[i];
    const std::string_view type(e.messageType, strnlen(e.messageType, sizeof e.messageType));
    const std::u16string_view countTag = unicodeView(e.countTagOffset);
    const std::u16string_view firstTag = unicodeView(e.firstTagOffset);
    const RepeatHashes hashes = repeatHashes(type, countTag, firstTag);
    const auto check = static_cast<uint32_t>(hashes.key >> 32);
    const size_t slot = probe(byRepeatKey_, hashes.key, isFreeSlot, [&](const RepeatSlot& s) {
      return s.check == check && repeatHasKey(s.entry, type, countTag, firstTag);
    });
    // An occupied slot holds the same key from an earlier entry, which wins.
    if (byRepeatKey_[slot].entry < 0)
      byRepeatKey_[slot] = RepeatSlot{check, static_cast<int32_t>(i)};
    // The same key in numbers, when its texts are numbers; the earlier entry wins here too. Two
    // keys whose texts differ never share numbers: a plain number has one text only.
    const RepeatNumbers numbers{repeatTypeKey(e.messageType), plainTagNumber(countTag),
                                plainTagNumber(firstTag)};
    if (numbers.count >= 0 && numbers.first >= 0) {
      repeatNumbers_[i] = numbers;
      int32_t& numbered = byRepeatNumbers_[probe(
          byRepeatNumbers_, repeatNumbersHash(numbers.typeKey, numbers.count, numbers.first),
          isFreeEntry,
          [&](int32_t entry) { return repeatNumbers_[static_cast<size_t>(entry)] == numbers; })];
      if (numbered < 0) numbered = static_cast<int32_t>(i);
    }
    groupItemsIndex_.push_back(sets.find(e.itemsOffset, hashes.group, &distinctItems_));
  }
}

void MetadataImage::TextIndex::reserve(size_t count) {
  const size_t size = tableSize(count);
  if (size > slots_.size()) rehash(size);
}

void MetadataImage::TextIndex::rehash(size_t size) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(size, Slot{});
  for (const Slot& slot : old) {
    if (slot.entry < 0) continue;
    slots_[probe(slots_, slot.hash, isFreeSlot, [](const Slot&) { return false; })] = slot;
  }
}

void MetadataImage::TextIndex::insert(std::u16string_view key, int entry) {
  if (2 * (used_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
  const uint64_t hash = textHash(key);
  const size_t i = probe(slots_, hash, isFreeSlot, [&](const Slot& slot) {
    return slot.hash == hash && sameText(slot.key, key);
  });
  if (slots_[i].entry >= 0) return;
  slots_[i] = Slot{hash, key, entry};
  ++used_;
}

int MetadataImage::TextIndex::find(std::u16string_view key) const {
  if (slots_.empty()) return -1;
  const uint64_t hash = textHash(key);
  return slots_[probe(
                    slots_, hash, isFreeSlot,
                    [&](const Slot& slot) { return slot.hash == hash && sameText(slot.key, key); })]
      .entry;
}

std::u16string_view MetadataImage::unicodeView(int32_t unitOffset) const {
  return std::u16string_view(unicodeText(unitOffset));
}

const char* MetadataImage::narrowText(int32_t byteOffset) const {
  if (byteOffset < 0 || static_cast<size_t>(byteOffset) >= namesSize_) return "";
  return names_ + byteOffset;
}

int MetadataImage::lookupTag(std::u16string_view tag) const {
  return lookupTag(tag, plainTagNumber(tag));
}

int MetadataImage::lookupTag(std::u16string_view tag, int32_t number) const {
  // A plain number below the vector's end is answered there, found or not: its text can be in
  // byTag_ only if it is in the vector too.
  if (number >= 0 && static_cast<size_t>(number) < byTagNumber_.size())
    return byTagNumber_[static_cast<size_t>(number)];
  return byTag_.find(tag);
}

int MetadataImage::lookupName(std::u16string_view name) const {
  return byName_.find(name);
}

int MetadataImage::lookupRepeat(std::string_view messageType, std::u16string_view countTag,
                                std::u16string_view tag) const {
  if (byRepeatKey_.empty()) return -1;
  const uint64_t hash = repeatHashes(messageType, countTag, tag).key;
  const auto check = static_cast<uint32_t>(hash >> 32);
  return byRepeatKey_[probe(byRepeatKey_, hash, isFreeSlot,
                            [&](const RepeatSlot& s) {
                              return s.check == check &&
                                     repeatHasKey(s.entry, messageType, countTag, tag);
                            })]
      .entry;
}

int MetadataImage::lookupRepeat(uint64_t typeKey, int32_t countNumber, int32_t tagNumber) const {
  if (byRepeatNumbers_.empty()) return -1;
  const RepeatNumbers key{typeKey, countNumber, tagNumber};
  return byRepeatNumbers_[probe(
      byRepeatNumbers_, repeatNumbersHash(typeKey, countNumber, tagNumber), isFreeEntry,
      [&](int32_t entry) { return repeatNumbers_[static_cast<size_t>(entry)] == key; })];
}

// ---- Searches

int32_t plainTagNumber(std::u16string_view text) {
  if (text.empty() || text.size() > 6 || (text[0] == u'0' && text.size() > 1)) return -1;
  int32_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
  }
  return value;
}

int findTagByNumber(const MetadataImage& image, const char16_t* tag) {
  return image.lookupTag(std::u16string_view(tag));
}

int findTagByNumber(const MetadataImage& image, std::u16string_view tag, int32_t number) {
  return image.lookupTag(tag, number);
}

int findTagByName(const MetadataImage& image, const char16_t* name) {
  return image.lookupName(std::u16string_view(name));
}

int findRepeatDefinition(const MetadataImage& image, const char* messageType,
                         const char16_t* countTag, const char16_t* tag) {
  return image.lookupRepeat(std::string_view(messageType), std::u16string_view(countTag),
                            std::u16string_view(tag));
}

int findRepeatDefinition(const MetadataImage& image, const char* messageType, int32_t countNumber,
                         int32_t tagNumber) {
  return image.lookupRepeat(repeatTypeKey(messageType), countNumber, tagNumber);
}

}  // namespace mtx

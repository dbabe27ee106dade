// CorvaleHarness - a measuring harness, not a product.
//
// A parser plug-in that makes the calls the broker's parser protocol requires, and nothing more,
// so that fixhost bench and bench/callgrind.sh can show what the protocol and the stand-in broker
// alone cost per message: the floor under any plug-in on this broker. It keeps the shape of the
// Corvale plug-in's callbacks where that shape is the protocol's or a plug-in's duty (a guard per
// callback so that only the broker's exception leaves it, two timer readings and the counter adds
// per callback, parse on demand with the same stop tests asked in the same broker calls), and
// leaves out everything that makes Corvale a FIX parser beyond that: no repeating groups, no raw
// data, no multiple-value strings, no management messages, no trace, no statistics report.
//
// Parse: the framing is checked (BeginString first, SOH last, the CheckSum trailer against the
// sum of the bytes); each item is tag=value, named from the metadata of the BeginString's level
// (its .mtx, loaded once per process from FIXMETADIR) or "FX<tag>", and appended to the root as a
// name-value element with the value's bytes widened to characters. The tree is flat.
// Write: the root's children (folders walked into) become tag=value items, BeginString and the
// computed BodyLength first and the computed CheckSum last, the characters narrowed to bytes.
// Bytes stand for the characters of the same number, which is right for ASCII only: messages in
// a code page that does not keep ASCII as it is are refused.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "mtx/mtx.h"
#include "plugin/brokerapi.h"

extern "C" CCI_EXPORT CciFactory* bipGetParserFactory(void);

namespace {

constexpr uint8_t kSoh = 0x01;
// "10=", three digits, SOH.
constexpr int kTrailerLength = 7;
constexpr int kMaxTagDigits = 6;
// Characters of a BeginString kept for its level's key (dots left out), and of BeginString as
// written back.
constexpr int kLevelKeySize = 16;
constexpr int kMaxBeginString = 40;
// Room in front of a written body for "8=", BeginString, SOH, "9=", ten digits and SOH.
constexpr int kHeaderRoom = 64;
constexpr char kSourceFile[] = "harness";
constexpr char16_t kMessageSource[] = u"harness";

// The numbers of the harness's errors.
enum HarnessError : unsigned {
  kNoMessage = 0xCFFF7001,
  kBadFraming = 0xCFFF7002,
  kBadCheckSum = 0xCFFF7003,
  kBadTag = 0xCFFF7004,
  kBrokerRefused = 0xCFFF7005,
  kBadCodePage = 0xCFFF7006,
  kUnwritable = 0xCFFF7007,
  kUnexpected = 0xCFFF7008,
  kNoMetadata = 0xCFFF7009,
};

// ---- Timer ---------------------------------------------------------------------------------
// Every callback reads the timer twice, as a plug-in that reports its parse and write times
// must; the cheapest monotonic counter there is, as Corvale chooses it.

int64_t steadyCounter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::atomic<int64_t (*)()> timerCounter{steadyCounter};

int64_t readCounter() {
  return timerCounter.load(std::memory_order_relaxed)();
}

#if defined(__x86_64__) || defined(__i386__)
int64_t tscCounter() {
  return static_cast<int64_t>(__rdtsc());
}

// The time-stamp counter keeps one rate whatever the core's clock when the CPU says it is
// invariant (CPUID 0x80000007, EDX bit 8).
bool hasInvariantTsc() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007) return false;
  if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (edx & (1u << 8)) != 0;
}
#endif

void chooseTimer() {
#if defined(__x86_64__) || defined(__i386__)
  if (hasInvariantTsc()) timerCounter.store(tscCounter, std::memory_order_relaxed);
#endif
}

// ---- Counters ------------------------------------------------------------------------------
// Each context adds to a lane of its own with plain loads and stores (one writer at a time), so
// that parser threads share no counter line; a lane given back serves the next context.

struct alignas(64) Lane {
  std::atomic<int64_t> messages{0};
  std::atomic<int64_t> bytesIn{0};
  std::atomic<int64_t> items{0};
  std::atomic<int64_t> parseTicks{0};
  std::atomic<int64_t> writes{0};
  std::atomic<int64_t> bytesOut{0};
  std::atomic<int64_t> writeTicks{0};
  Lane* nextSpare = nullptr;
};

void addToLane(std::atomic<int64_t>& counter, int64_t amount) {
  counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

std::mutex laneLock;
Lane* spareLanes = nullptr;  // guarded by laneLock

Lane* takeLane() {
  std::lock_guard<std::mutex> lock(laneLock);
  if (spareLanes == nullptr) return new Lane;
  Lane* lane = spareLanes;
  spareLanes = lane->nextSpare;
  return lane;
}

void giveBackLane(Lane* lane) {
  std::lock_guard<std::mutex> lock(laneLock);
  lane->nextSpare = spareLanes;
  spareLanes = lane;
}

// ---- Levels --------------------------------------------------------------------------------

// Element names to tag texts for the writer: open addressing over the level's field names, built
// once per level. The first entry of a name wins, as in the metadata's own searches.
class NameTable {
 public:
  struct Tag {
    uint8_t length = 0;
    char digits[8] = {};  // kMaxTagDigits, and room to be copied as one word
  };

  void build(const mtx::MetadataImage& image) {
    size_t size = 16;
    while (size < 2 * static_cast<size_t>(image.maxVars())) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    for (int entry = 0; entry < image.maxVars(); ++entry) {
      const std::u16string_view name = image.fieldName(entry);
      const std::u16string_view tag = image.tagText(entry);
      if (name.empty() || tag.empty() || tag.size() > kMaxTagDigits) continue;
      const Key key = keyOf(name);
      Slot& slot = slots_[probe(name, key)];
      if (slot.name != nullptr) continue;
      slot.name = name.data();
      slot.key = key;
      slot.tag.length = static_cast<uint8_t>(tag.size());
      for (size_t i = 0; i < tag.size(); ++i) slot.tag.digits[i] = static_cast<char>(tag[i]);
    }
  }

  const Tag* find(std::u16string_view name) const {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[probe(name, keyOf(name))];
    return slot.name != nullptr ? &slot.tag : nullptr;
  }

 private:
  // A name's length and its first and last four characters, where FIX names differ most: equal
  // keys and equal characters between them make equal names.
  struct Key {
    uint64_t head = 0;
    uint64_t tail = 0;
    size_t length = 0;
    bool operator==(const Key&) const = default;
  };
  struct Slot {
    const char16_t* name = nullptr;  // in the image; null: empty
    Key key;
    Tag tag;
  };

  static uint64_t fourUnits(const char16_t* units) {
    uint64_t word;
    std::memcpy(&word, units, sizeof word);
    return word;
  }

  static Key keyOf(std::u16string_view name) {
    Key key;
    key.length = name.size();
    if (name.size() >= 4) {
      key.head = fourUnits(name.data());
      key.tail = fourUnits(name.data() + name.size() - 4);
    } else {
      for (char16_t c : name) key.head = key.head << 16 | c;
    }
    return key;
  }

  // The slot holding name, or the empty slot where it would go.
  size_t probe(std::u16string_view name, const Key& key) const {
    const uint64_t mixed =
        (key.head * 0x9E3779B97F4A7C15ull) ^ (key.tail * 0xC2B2AE3D27D4EB4Full) ^ key.length;
    for (size_t i = (mixed * 0x9E3779B97F4A7C15ull) >> 40 & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.name == nullptr || (slot.key == key && sameMiddle(slot.name, name))) return i;
    }
  }

  // The characters between the first four and the last four, read four at a time.
  static bool sameMiddle(const char16_t* known, std::u16string_view name) {
    for (size_t k = 4; k + 4 < name.size(); k += 4)
      if (fourUnits(known + k) != fourUnits(name.data() + k)) return false;
    return true;
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

// One FIX level: its metadata image, each entry's name length (the fast lane takes counted
// names), and the writer's name table. Made once, never freed.
struct Level {
  char key[kLevelKeySize] = {};
  bool loaded = false;  // false: no file for the level; its image has no entries
  std::unique_ptr<mtx::MetadataImage> image;
  std::vector<int32_t> nameLengths;
  NameTable names;
};

constexpr int kMaxLevels = 16;
std::string metadataDir;  // set once, before any parser exists
std::mutex levelLock;     // serialises loading
std::atomic<Level*> levels[kMaxLevels];
std::atomic<int> levelCount{0};

// A level whose file cannot be read has no entries: every tag it parses is named "FX<tag>", and
// a tree of that level is not written, as Corvale does with such a level.
std::unique_ptr<Level> loadLevel(const char* key) {
  auto level = std::make_unique<Level>();
  std::strncpy(level->key, key, kLevelKeySize - 1);
  bool fileName = key[0] != 0;
  bool onlyDots = true;
  for (const char* c = key; *c != 0; ++c) {
    fileName = fileName && *c != '/' && *c != '\\';
    onlyDots = onlyDots && *c == '.';
  }
  if (fileName && !onlyDots) {
    std::string reason;
    level->image = mtx::MetadataImage::fromFile(metadataDir + key + ".mtx", &reason);
    level->loaded = level->image != nullptr;
  }
  if (!level->image) level->image = mtx::MetadataImage::makeDefault();
  const mtx::MetadataImage& image = *level->image;
  level->nameLengths.resize(static_cast<size_t>(image.maxVars()));
  for (int entry = 0; entry < image.maxVars(); ++entry)
    level->nameLengths[static_cast<size_t>(entry)] =
        static_cast<int32_t>(std::u16string_view(image.fieldName(entry)).size());
  level->names.build(image);
  return level;
}

// The level of a key, loaded the first time it is asked for; null when the table is full.
const Level* findLevel(const char* key) {
  const int known = levelCount.load(std::memory_order_acquire);
  for (int i = 0; i < known; ++i) {
    const Level* level = levels[i].load(std::memory_order_relaxed);
    if (std::strcmp(level->key, key) == 0) return level;
  }
  std::lock_guard<std::mutex> lock(levelLock);
  const int count = levelCount.load(std::memory_order_relaxed);
  for (int i = known; i < count; ++i) {
    const Level* level = levels[i].load(std::memory_order_relaxed);
    if (std::strcmp(level->key, key) == 0) return level;
  }
  if (count == kMaxLevels) return nullptr;
  Level* level = loadLevel(key).release();
  levels[count].store(level, std::memory_order_relaxed);
  levelCount.store(count + 1, std::memory_order_release);
  return level;
}

const CpfFastLane* fastLane = nullptr;

// ---- Context -------------------------------------------------------------------------------

struct Context {
  // The message being parsed: its bytes, where its items end (before the trailer), and where the
  // next item starts.
  const uint8_t* bytes = nullptr;
  int32_t size = 0;
  int32_t position = 0;
  CciElement* root = nullptr;
  CciElement* current = nullptr;  // the folder the items go into; null once all are parsed
  char levelKey[kLevelKeySize] = {};
  const Level* level = nullptr;  // the level of the message's last level lookup
  std::vector<char16_t> units;   // one value's characters at a time
  std::vector<uint8_t> out;      // the written message
  Lane* lane = nullptr;
  int64_t start = 0;  // the timer at the start of the current callback
  int32_t pendingItems = 0;
  bool raised = false;  // set from a raise until the callback's guard has seen it
};

Context* contextOf(CciContext* opaque) {
  return static_cast<Context*>(opaque);
}

// Ends the callback with a broker exception; only this leaves a callback besides its result.
[[noreturn]] void raise(Context* context, int line, const char* function, HarnessError number,
                        const char* text, const char* insert = nullptr) {
  if (context != nullptr) context->raised = true;
  int rc = 0;
  cciThrowException(&rc, CCI_EXCEPTION_TYPE_PARSER, kSourceFile, line, function, kMessageSource,
                    number, text, insert, nullptr);
}

// Runs a callback's body so that only the broker's own exception leaves it: any other becomes an
// error of the message, or (with no context) a line in the broker's log and the failed result.
template <typename Result, typename Body>
Result guarded(Context* context, const char* function, Result failed, Body body) {
  if (context != nullptr) context->raised = false;
  const char* what = "an exception of unknown type";
  try {
    return body();
  } catch (const std::exception& e) {
    if (context != nullptr && context->raised) throw;
    what = e.what();
  } catch (...) {
    if (context != nullptr && context->raised) throw;
  }
  if (context != nullptr) {
    context->current = nullptr;  // nothing more of this message is parsed
    raise(context, __LINE__, function, kUnexpected, "Unexpected failure", what);
  }
  int rc = 0;
  cciLog(&rc, CCI_LOG_TYPE_ERROR, kSourceFile, __LINE__, function, kMessageSource, kUnexpected,
         "Unexpected failure", what, nullptr);
  return failed;
}

// ---- Properties ----------------------------------------------------------------------------

// The message's CodedCharSetId (437 when it has none), read from the Properties folder. Only
// code pages that keep ASCII bytes as the characters of the same number are taken.
[[gnu::noinline]] int messageCodePage(Context* context, CciParser* parser, const char* function) {
  int rc = 0;
  CciElement* body = cpiRootElement(&rc, parser);
  CciElement* message = rc == CCI_SUCCESS ? cpiParent(&rc, body) : nullptr;
  CciElement* properties = rc == CCI_SUCCESS ? cniFirstChild(&rc, message) : nullptr;
  int codePage = 437;
  for (CciElement* e = rc == CCI_SUCCESS ? cniFirstChild(&rc, properties) : nullptr;
       e != nullptr && rc == CCI_SUCCESS; e = cniNextSibling(&rc, e)) {
    static constexpr std::u16string_view kName = u"CodedCharSetId";
    char16_t name[kName.size() + 2];
    if (cpiElementName(&rc, e, name, kName.size() + 2) != static_cast<int>(kName.size()) ||
        kName != name)
      continue;
    char16_t digits[12];
    const int n = cpiElementCharacterValue(&rc, e, digits, 12);
    if (rc != CCI_SUCCESS) break;
    codePage = 0;
    for (int i = 0; i < n; ++i) codePage = codePage * 10 + (digits[i] - u'0');
    break;
  }
  switch (codePage) {
    case 367:
    case 437:
    case 819:
    case 850:
    case 1208:
    case 1252:
      return codePage;
    default:
      raise(context, __LINE__, function, kBadCodePage, "A code page the harness does not take",
            std::to_string(codePage).c_str());
  }
}

// ---- Parse ---------------------------------------------------------------------------------

// Checks the framing of the bytes [0, n) and keeps the level's key; returns where the trailer
// starts.
int32_t checkFraming(Context* context, const uint8_t* bytes, int32_t n) {
  if (n < 4 + kTrailerLength || bytes[0] != '8' || bytes[1] != '=')
    raise(context, __LINE__, "cpiParseBuffer", kBadFraming, "No BeginString at the front");
  int32_t i = 2;
  int kept = 0;
  for (; i < n && bytes[i] != kSoh; ++i) {
    if (bytes[i] != '.' && kept < kLevelKeySize - 1)
      context->levelKey[kept++] = static_cast<char>(bytes[i]);
  }
  context->levelKey[kept] = 0;
  if (i >= n) raise(context, __LINE__, "cpiParseBuffer", kBadFraming, "BeginString has no SOH");
  if (bytes[n - 1] != kSoh)
    raise(context, __LINE__, "cpiParseBuffer", kBadFraming, "No SOH at the end");
  const int32_t trailer = n - kTrailerLength;
  const uint8_t* t = bytes + trailer;
  if (t[0] != '1' || t[1] != '0' || t[2] != '=')
    raise(context, __LINE__, "cpiParseBuffer", kBadCheckSum, "No CheckSum at the end");
  unsigned read = 0;
  for (int d = 3; d < 6; ++d) {
    if (t[d] < '0' || t[d] > '9')
      raise(context, __LINE__, "cpiParseBuffer", kBadCheckSum, "CheckSum is not three digits");
    read = read * 10 + (t[d] - '0');
  }
  unsigned sum = 0;
  for (int32_t k = 0; k < trailer; ++k) sum += bytes[k];
  if (sum % 256 != read)
    raise(context, __LINE__, "cpiParseBuffer", kBadCheckSum, "CheckSum does not match the bytes");
  return trailer;
}

int parseBuffer(CciParser* parser, Context* context, int offset) {
  context->start = readCounter();
  context->current = nullptr;
  int rc = 0;
  const int bufferSize = cpiBufferSize(&rc, parser);
  const uint8_t* pointer = rc == CCI_SUCCESS ? cpiBufferPointer(&rc, parser) : nullptr;
  if (rc != CCI_SUCCESS || pointer == nullptr || offset < 0 || offset > bufferSize)
    raise(context, __LINE__, "cpiParseBuffer", kNoMessage, "No message bytes");
  messageCodePage(context, parser, "cpiParseBuffer");
  const int32_t n = bufferSize - offset;
  context->bytes = pointer + offset;
  context->size = checkFraming(context, context->bytes, n);
  context->position = 0;
  if (context->units.size() < static_cast<size_t>(n) + 8)
    context->units.resize(static_cast<size_t>(n) + 8);
  context->root = cpiRootElement(&rc, parser);
  if (rc != CCI_SUCCESS)
    raise(context, __LINE__, "cpiParseBuffer", kBrokerRefused, "No root element");
  context->current = context->root;
  Lane& lane = *context->lane;
  addToLane(lane.messages, 1);
  addToLane(lane.bytesIn, n);
  addToLane(lane.parseTicks, readCounter() - context->start);
  return n;
}

// The metadata of the message's level, asked for once per message: the context's last one when
// the level is the same.
const Level& messageLevel(Context* context) {
  if (context->level == nullptr || std::strcmp(context->level->key, context->levelKey) != 0) {
    context->level = findLevel(context->levelKey);
    if (context->level == nullptr)
      raise(context, __LINE__, "parseNextItem", kNoMetadata, "Too many levels for the harness");
  }
  return *context->level;
}

// The scans below read several bytes or characters as one word, lowest first.
static_assert(std::endian::native == std::endian::little, "the harness reads words little-endian");

// Where the first `byte` in [i, end) of a message stands, or end. It reads eight bytes at a time,
// which never leaves the message: the seven bytes of the trailer follow end.
int32_t findByte(const uint8_t* bytes, int32_t i, int32_t end, uint8_t byte) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  for (; i < end; i += 8) {
    uint64_t x;
    std::memcpy(&x, bytes + i, sizeof x);
    x ^= kOnes * byte;
    // The lowest marked byte is the first zero byte of x (higher marks may be false).
    const uint64_t zero = (x - kOnes) & ~x & kHighs;
    if (zero != 0) return std::min(end, i + static_cast<int32_t>(std::countr_zero(zero) / 8));
  }
  return end;
}

// Widens n bytes to characters, eight at a time: it may read up to seven bytes past n (inside the
// message, as findByte) and write up to seven characters past n (Context::units has the room).
void widen(const uint8_t* from, char16_t* to, int32_t n) {
  for (int32_t k = 0; k < n; k += 8) {
#if defined(__SSE2__)
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k),
                     _mm_unpacklo_epi8(eight, _mm_setzero_si128()));
#else
    for (int32_t j = k; j < k + 8; ++j) to[j] = from[j];
#endif
  }
}

// Parses one item and appends its element to the root; the last item completes the root.
void parseNextItem(CciParser* parser, Context* context) {
  int rc = 0;
  if (context->position == 0) {
    cpiSetElementCompletePrevious(&rc, context->root, 1);
    messageLevel(context);
  }
  const Level& level = *context->level;
  const uint8_t* bytes = context->bytes;
  const int32_t end = context->size;
  const int32_t position = context->position;

  // "FX" and the tag: the name of a tag the level does not know.
  const int32_t equals = findByte(bytes, position, end, '=');
  const int digits = equals - position;
  if (digits == 0 || digits > kMaxTagDigits || equals == end)
    raise(context, __LINE__, "parseNextItem", kBadTag, "An item has no tag of one to six digits");
  char16_t name[2 + kMaxTagDigits + 1] = {u'F', u'X'};
  char16_t* tag = name + 2;
  int32_t number = 0;
  for (int k = 0; k < digits; ++k) {
    const uint8_t b = bytes[position + k];
    if (b < '0' || b > '9')
      raise(context, __LINE__, "parseNextItem", kBadTag, "A tag holds a character not a digit");
    tag[k] = b;
    number = number * 10 + (b - '0');
  }
  tag[digits] = 0;
  if (tag[0] == u'0' && digits > 1) number = -1;  // "035" is not tag 35

  const int32_t start = equals + 1;
  const int32_t soh = findByte(bytes, start, end, kSoh);
  const int32_t length = soh - start;
  char16_t* value = context->units.data();
  widen(bytes + start, value, length);
  context->position = soh < end ? soh + 1 : end;

  const mtx::MetadataImage& image = *level.image;
  const int entry =
      mtx::findTagByNumber(image, std::u16string_view(tag, static_cast<size_t>(digits)), number);
  const char16_t* elementName = name;
  int32_t nameLength = 2 + digits;
  if (entry >= 0) {
    elementName = image.fieldName(entry);
    nameLength = level.nameLengths[static_cast<size_t>(entry)];
  }

  CciElement* element;
  if (fastLane != nullptr) {
    element = fastLane->appendNameValue(&rc, parser, context->root, elementName, nameLength, value,
                                        length, 1, 1);
  } else {
    element =
        cpiCreateAndInitializeElement(&rc, parser, CCI_ELEMENT_TYPE_NAME_VALUE, elementName, 1, 1);
    if (rc == CCI_SUCCESS) cpiSetCharacterValueFromBuffer(&rc, element, value, length);
    if (rc == CCI_SUCCESS) cpiAddAsLastChild(&rc, context->root, element);
  }
  if (element == nullptr || rc != CCI_SUCCESS)
    raise(context, __LINE__, "parseNextItem", kBrokerRefused, "The broker refused an element");
  ++context->pendingItems;

  if (context->position == end) {
    cpiSetElementCompleteNext(&rc, context->root, 1);
    context->current = nullptr;
  }
}

// The questions the four on-demand callbacks parse until they can answer; one that cannot be
// asked counts as answered, since parsing on would not change it.
bool completePreviousSet(CciElement* element) {
  int rc = 0;
  const int bit = cpiElementCompletePrevious(&rc, element);
  return rc != 0 || bit == 1;
}
bool completeNextSet(CciElement* element) {
  int rc = 0;
  const int bit = cpiElementCompleteNext(&rc, element);
  return rc != 0 || bit == 1;
}
bool previousSiblingKnown(CciElement* element) {
  int rc = 0;
  CciElement* sibling = cpiPreviousSibling(&rc, element);
  if (rc != 0 || sibling != nullptr) return true;
  CciElement* parent = cpiParent(&rc, element);
  return rc != 0 || parent == nullptr || completePreviousSet(parent);
}
bool nextSiblingKnown(CciElement* element) {
  int rc = 0;
  CciElement* sibling = cpiNextSibling(&rc, element);
  if (rc != 0 || sibling != nullptr) return true;
  CciElement* parent = cpiParent(&rc, element);
  return rc != 0 || parent == nullptr || completeNextSet(parent);
}

// The items a callback parsed reach the lane when it ends, normally or by an exception.
class ItemsScope {
 public:
  explicit ItemsScope(Context* context) : context_(context) {}
  ~ItemsScope() {
    if (context_->pendingItems != 0) addToLane(context_->lane->items, context_->pendingItems);
    context_->pendingItems = 0;
  }
  ItemsScope(const ItemsScope&) = delete;
  ItemsScope& operator=(const ItemsScope&) = delete;

 private:
  Context* context_;
};

template <bool (*answered)(CciElement*)>
void parseOnDemand(const char* function, CciParser* parser, CciContext* opaque,
                   CciElement* element) {
  Context* context = contextOf(opaque);
  guarded(context, function, 0, [&] {
    context->start = readCounter();
    if (context->current != nullptr) {
      const ItemsScope items(context);
      while (!answered(element) && context->current != nullptr) parseNextItem(parser, context);
    }
    addToLane(context->lane->parseTicks, readCounter() - context->start);
    return 0;
  });
}

// ---- Write ---------------------------------------------------------------------------------

// One write: the items of a tree as bytes in Context::out, the body after kHeaderRoom bytes.
class Writer {
 public:
  explicit Writer(Context* context) : context_(context), out_(context->out) {
    if (out_.size() < 1024) out_.resize(1024);
  }

  // The items in tree order: BeginString, then BodyLength (which is computed, not copied), then
  // the body.
  void item(std::u16string_view name, const char16_t* value, int32_t length) {
    if (state_ == State::BeginString) {
      beginString(name, value, length);
      state_ = State::BodyLength;
      return;
    }
    if (state_ == State::BodyLength) {
      state_ = State::Body;
      if (name == u"BodyLength" || name == u"FX9") return;
    }
    const NameTable::Tag* known = level_->names.find(name);
    NameTable::Tag tag;
    if (known != nullptr) {
      tag = *known;
    } else if (!tagFromName(name, tag)) {
      raise(context_, __LINE__, "cpiWriteBuffer", kBadTag, "No tag for the name of an element");
    }
    // Room for whole words past the item: the tag and four characters are written at once.
    reserve(tag.length + 2 + length + 8);
    uint8_t* o = out_.data() + end_;
    std::memcpy(o, tag.digits, sizeof tag.digits);
    o += tag.length;
    *o++ = '=';
    uint64_t high = 0;  // any bit of a character above its low byte
    int32_t k = 0;
    for (; k + 4 <= length; k += 4) {
      uint64_t units;
      std::memcpy(&units, value + k, sizeof units);
      high |= units & 0xFF00FF00FF00FF00ull;
      units &= 0x00FF00FF00FF00FFull;
      units = (units | units >> 8) & 0x0000FFFF0000FFFFull;
      const auto four = static_cast<uint32_t>(units | units >> 16);
      std::memcpy(o + k, &four, sizeof four);
    }
    for (; k < length; ++k) {
      high |= value[k] & 0xFF00u;
      o[k] = static_cast<uint8_t>(value[k]);
    }
    if (high != 0)
      raise(context_, __LINE__, "cpiWriteBuffer", kUnwritable, "A character is not one byte");
    o[length] = kSoh;
    end_ += tag.length + 2 + length;
  }

  // Puts the header before the body and the trailer after it; returns the message's first byte
  // and sets n to its length.
  const uint8_t* finish(int32_t& n) {
    if (state_ == State::BeginString)
      raise(context_, __LINE__, "cpiWriteBuffer", kBadFraming, "The tree has no BeginString");
    char length[12];
    int digits = 0;
    for (int32_t v = end_ - kHeaderRoom; digits == 0 || v != 0; v /= 10)
      length[digits++] = static_cast<char>('0' + v % 10);
    const int32_t headerLength = 2 + beginLength_ + 1 + 2 + digits + 1;
    uint8_t* h = out_.data() + kHeaderRoom - headerLength;
    *h++ = '8';
    *h++ = '=';
    std::memcpy(h, begin_, static_cast<size_t>(beginLength_));
    h += beginLength_;
    *h++ = kSoh;
    *h++ = '9';
    *h++ = '=';
    while (digits > 0) *h++ = static_cast<uint8_t>(length[--digits]);
    *h = kSoh;
    const int32_t first = kHeaderRoom - headerLength;
    // Summed once, in one loop the compiler makes vector code of: cheaper than a sum kept item by
    // item as the values are narrowed.
    unsigned sum = 0;
    for (int32_t k = first; k < end_; ++k) sum += out_[static_cast<size_t>(k)];
    sum %= 256;
    reserve(kTrailerLength);
    uint8_t* t = out_.data() + end_;
    const uint8_t trailer[kTrailerLength] = {'1',
                                             '0',
                                             '=',
                                             static_cast<uint8_t>('0' + sum / 100),
                                             static_cast<uint8_t>('0' + sum / 10 % 10),
                                             static_cast<uint8_t>('0' + sum % 10),
                                             kSoh};
    std::memcpy(t, trailer, kTrailerLength);
    end_ += kTrailerLength;
    n = end_ - first;
    return out_.data() + first;
  }

 private:
  enum class State { BeginString, BodyLength, Body };

  void beginString(std::u16string_view name, const char16_t* value, int32_t length) {
    if ((name != u"BeginString" && name != u"FX8") || length > kMaxBeginString)
      raise(context_, __LINE__, "cpiWriteBuffer", kBadFraming,
            "The tree does not begin with a BeginString the harness writes");
    char key[kLevelKeySize];
    int kept = 0;
    for (int32_t k = 0; k < length; ++k) {
      if (value[k] > 0x7F)
        raise(context_, __LINE__, "cpiWriteBuffer", kUnwritable, "BeginString is not ASCII");
      begin_[k] = static_cast<char>(value[k]);
      if (value[k] != u'.' && kept < kLevelKeySize - 1) key[kept++] = static_cast<char>(value[k]);
    }
    key[kept] = 0;
    beginLength_ = length;
    level_ = context_->level != nullptr && std::strcmp(context_->level->key, key) == 0
                 ? context_->level
                 : findLevel(key);
    if (level_ == nullptr || !level_->loaded)
      raise(context_, __LINE__, "cpiWriteBuffer", kNoMetadata, "No metadata for the level", key);
    context_->level = level_;
  }

  // "FX" and one to six digits: the name the parser gives a tag its level does not know.
  static bool tagFromName(std::u16string_view name, NameTable::Tag& tag) {
    if (name.size() < 3 || name.size() > 2 + kMaxTagDigits || name[0] != u'F' || name[1] != u'X')
      return false;
    for (size_t k = 2; k < name.size(); ++k) {
      if (name[k] < u'0' || name[k] > u'9') return false;
      tag.digits[k - 2] = static_cast<char>(name[k]);
    }
    tag.length = static_cast<uint8_t>(name.size() - 2);
    return true;
  }

  void reserve(int64_t n) {
    if (static_cast<size_t>(end_ + n) <= out_.size()) return;
    size_t size = out_.size() * 2;
    while (size < static_cast<size_t>(end_ + n)) size *= 2;
    out_.resize(size);
  }

  Context* context_;
  std::vector<uint8_t>& out_;
  int32_t end_ = kHeaderRoom;
  State state_ = State::BeginString;
  const Level* level_ = nullptr;
  char begin_[kMaxBeginString];
  int32_t beginLength_ = 0;
};

constexpr int kNameBufferSize = 64;
constexpr int kValueBufferSize = 256;

// The standard calls: per element its name, type, value type, value and next sibling; a folder's
// children in its place.
void writeChildren(Context* context, Writer& writer, CciElement* folder) {
  int rc = 0;
  char16_t name[kNameBufferSize];
  char16_t value[kValueBufferSize];
  std::vector<char16_t> large;
  for (CciElement* e = cpiFirstChild(&rc, folder); e != nullptr && rc == CCI_SUCCESS;
       e = cpiNextSibling(&rc, e)) {
    int nameLength = cpiElementName(&rc, e, name, kNameBufferSize);
    if (rc != CCI_SUCCESS)
      raise(context, __LINE__, "cpiWriteBuffer", kBadTag,
            "An element name the harness cannot read");
    const int type = cpiElementType(&rc, e);
    if (rc != CCI_SUCCESS) break;
    if (type == CCI_ELEMENT_TYPE_NAME) {
      writeChildren(context, writer, e);
      continue;
    }
    const int valueType = cniElementValueType(&rc, e);
    const char16_t* characters = value;
    int length = 0;
    if (valueType == CCI_ELEMENT_TYPE_UTF16) {
      length = cpiElementCharacterValue(&rc, e, value, kValueBufferSize);
      if (rc == CCI_INV_DATA_BUFLEN) {
        large.resize(static_cast<size_t>(length) + 1);
        length = cpiElementCharacterValue(&rc, e, large.data(), length + 1);
        characters = large.data();
      }
    } else if (valueType != CCI_ELEMENT_TYPE_UNKNOWN) {
      raise(context, __LINE__, "cpiWriteBuffer", kUnwritable,
            "The harness writes character values only");
    }
    if (rc != CCI_SUCCESS)
      raise(context, __LINE__, "cpiWriteBuffer", kBrokerRefused, "An element value is unreadable");
    writer.item(std::u16string_view(name, static_cast<size_t>(nameLength)), characters, length);
  }
  if (rc != CCI_SUCCESS)
    raise(context, __LINE__, "cpiWriteBuffer", kBrokerRefused, "The broker refused a step");
}

// The fast lane: a folder's children read in batches, in place.
void readChildren(Context* context, Writer& writer, CciElement* folder) {
  constexpr int kBatch = 32;
  CpfChildView views[kBatch];
  CciElement* cursor = nullptr;
  int rc = 0;
  do {
    const int n = fastLane->readChildren(&rc, folder, &cursor, views, kBatch);
    if (rc != CCI_SUCCESS)
      raise(context, __LINE__, "cpiWriteBuffer", kBrokerRefused, "The broker refused a read");
    for (int k = 0; k < n; ++k) {
      const CpfChildView& view = views[k];
      if (view.type == CCI_ELEMENT_TYPE_NAME) {
        readChildren(context, writer, view.element);
        continue;
      }
      if (view.valueType != CCI_ELEMENT_TYPE_UTF16 && view.valueType != CCI_ELEMENT_TYPE_UNKNOWN)
        raise(context, __LINE__, "cpiWriteBuffer", kUnwritable,
              "The harness writes character values only");
      writer.item(std::u16string_view(view.name, static_cast<size_t>(view.nameLength)),
                  static_cast<const char16_t*>(view.value), view.valueLength);
    }
  } while (cursor != nullptr);
}

int writeBuffer(CciParser* parser, Context* context) {
  context->start = readCounter();
  context->current = nullptr;  // a parse in progress has ended
  int rc = 0;
  CciElement* root = cpiRootElement(&rc, parser);
  if (rc != CCI_SUCCESS)
    raise(context, __LINE__, "cpiWriteBuffer", kBrokerRefused, "No root element");
  messageCodePage(context, parser, "cpiWriteBuffer");
  Writer writer(context);
  if (fastLane != nullptr) {
    readChildren(context, writer, root);
  } else {
    writeChildren(context, writer, root);
  }
  int32_t n = 0;
  const uint8_t* message = writer.finish(n);
  cpiAppendToBuffer(&rc, parser, message, n);
  if (rc != CCI_SUCCESS)
    raise(context, __LINE__, "cpiWriteBuffer", kBrokerRefused, "The broker refused the bytes");
  Lane& lane = *context->lane;
  addToLane(lane.writes, 1);
  addToLane(lane.bytesOut, n);
  addToLane(lane.writeTicks, readCounter() - context->start);
  return cpiBufferSize(&rc, parser);
}

// ---- The callback table --------------------------------------------------------------------

CciContext* createContext(CciParser*) {
  return guarded<CciContext*>(nullptr, "cpiCreateContext", nullptr, [] {
    auto context = std::make_unique<Context>();
    context->lane = takeLane();
    return static_cast<CciContext*>(context.release());
  });
}

void deleteContext(CciParser*, CciContext* opaque) {
  guarded(nullptr, "cpiDeleteContext", 0, [&] {
    std::unique_ptr<Context> context(contextOf(opaque));
    if (context) giveBackLane(context->lane);
    return 0;
  });
}

int cpiParseBuffer(CciParser* parser, CciContext* opaque, int offset) {
  Context* context = contextOf(opaque);
  return guarded(context, "cpiParseBuffer", 0,
                 [&] { return parseBuffer(parser, context, offset); });
}

void cpiParseFirstChild(CciParser* parser, CciContext* context, CciElement* element) {
  parseOnDemand<completePreviousSet>("cpiParseFirstChild", parser, context, element);
}
void cpiParseLastChild(CciParser* parser, CciContext* context, CciElement* element) {
  parseOnDemand<completeNextSet>("cpiParseLastChild", parser, context, element);
}
void cpiParseLeftSibling(CciParser* parser, CciContext* context, CciElement* element) {
  parseOnDemand<previousSiblingKnown>("cpiParseLeftSibling", parser, context, element);
}
void cpiParseRightSibling(CciParser* parser, CciContext* context, CciElement* element) {
  parseOnDemand<nextSiblingKnown>("cpiParseRightSibling", parser, context, element);
}

int cpiWriteBuffer(CciParser* parser, CciContext* opaque) {
  Context* context = contextOf(opaque);
  return guarded(context, "cpiWriteBuffer", 0, [&] { return writeBuffer(parser, context); });
}

unsigned char alwaysTrue() {
  return 1;
}

CpiFunctionTable functionTable;

CciFactory* getParserFactory() {
  functionTable = CpiFunctionTable{};
  functionTable.cpiCreateContext = createContext;
  functionTable.cpiDeleteContext = deleteContext;
  functionTable.cpiParseBuffer = cpiParseBuffer;
  functionTable.cpiParseFirstChild = cpiParseFirstChild;
  functionTable.cpiParseLastChild = cpiParseLastChild;
  functionTable.cpiParseLeftSibling = cpiParseLeftSibling;
  functionTable.cpiParseRightSibling = cpiParseRightSibling;
  functionTable.cpiWriteBuffer = cpiWriteBuffer;
  functionTable.cpiAlwaysTrue = alwaysTrue;

  chooseTimer();
  const char* dir = std::getenv("FIXMETADIR");
  metadataDir = dir != nullptr ? dir : CORVALE_DEFAULT_METADATA_DIR;
  if (!metadataDir.empty() && metadataDir.back() != '/') metadataDir += '/';
  // A broker without the fast lane lacks the symbol: looked up rather than linked.
  const auto find = reinterpret_cast<CpfFastLaneFn>(dlsym(RTLD_DEFAULT, CPF_FAST_LANE));
  if (find != nullptr) {
    int rc = 0;
    const CpfFastLane* lane = find(&rc);
    if (rc == CCI_SUCCESS && lane != nullptr && lane->size >= sizeof(CpfFastLane)) fastLane = lane;
  }

  int rc = 0;
  CciFactory* factory = cpiCreateParserFactory(&rc, u"CorvaleHarnessFactory");
  if (factory != nullptr) {
    cpiDefineParserClass(&rc, factory, u"FIX", &functionTable);
    cpiDefineParserClass(&rc, factory, u"FIXONLY", &functionTable);
  }
  return factory;
}

}  // namespace

extern "C" CciFactory* bipGetParserFactory(void) {
  return guarded<CciFactory*>(nullptr, "bipGetParserFactory", nullptr, getParserFactory);
}

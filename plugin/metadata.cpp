// metadata - the process-wide cache of metadata images (see metadata.h for the contract).
//
// Slot states: free (key's first byte 0, never loaded), loaded (a key, open to holders), pending
// (a key, flushed while held: closed to new holders, removed by its last holder) and removed
// (every key byte kRemovedMarker). A slot never becomes free again; a removed slot keeps its
// image until findEntry replaces it, so a flush never frees memory that a holder might still
// read.
//
// A slot's holder count and its open and pending marks are one atomic word, so that a holder
// takes or gives back a loaded slot with one atomic operation and no lock. Everything else of a
// slot (key, image) changes under metadataLock, and only while no holder can exist: a loaded slot
// is first closed (its word set from "open, no holder" to 0), and a slot is opened only once its
// image and key are in place. A holder's taking reads the word that opening wrote, so it sees
// both; and since the key is read again once the holder is in, a slot replaced between a look and
// a take is never mistaken for another level's.
#include "metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "parsubs.h"
#include "trace.h"

namespace {

#if CORVALE_DIAGNOSTIC
const char kMetadataVersion[] = "metadata V1.0 Debug version (" __DATE__ " " __TIME__ ")";
#else
const char kMetadataVersion[] = "metadata V1.0 Release version (" __DATE__ " " __TIME__ ")";
#endif

constexpr char kSourceFile[] = "metadata";
constexpr char kDefaultKey[] = "default";
constexpr char kSeparator = '/';
constexpr size_t kMaxDirectory = 254;  // FIXMETADIR is cut to this many characters
constexpr char kRefusedLevel[] =
    "FIX level - %s - is not a metadata file name (%s): no metadata file is opened\n";

// The slot word: the holder count in the low bits, and two marks.
constexpr uint32_t kHolders = 0x00FFFFFF;
constexpr uint32_t kOpen = 0x01000000;     // loaded: holders may come without the lock
constexpr uint32_t kPending = 0x02000000;  // flushed while held: no new holder

// The key of a slot or a request: its first kCacheKeySize characters, zero-padded to two words
// that compare without the lock.
struct Key {
  uint64_t words[2] = {};
};
static_assert(kCacheKeySize <= sizeof(Key), "a key fits its two words");

struct alignas(64) MetadataCacheEntry {
  std::atomic<uint64_t> key[2];  // the key's words; changed only while the slot is closed
  std::atomic<uint32_t> state;   // holders | kOpen | kPending
  std::atomic<int32_t> lastUse;  // useCounter at the last hand-out; 0 when never or flushed
  std::unique_ptr<mtx::MetadataImage> image;  // the loaded image (the default one in slot 0)
  uint64_t imageSerial;  // names image for the life of the process; 0 while there is none
};

// ---- Process-wide state -------------------------------------------------------------------
// The slot table: all keys zero (free) until initializeMetadata makes slot 0 the default slot.
// The words state and lastUse change without the lock; the rest under metadataLock.
MetadataCacheEntry cacheTable[kCacheSlots];
// The directory the levels are loaded from, with its trailing separator unless empty. Set once,
// by initializeMetadata, before any parser exists.
std::string metaDir;
// Serialises loading, replacing and flushing, and the counters filesOpened, filesRemoved and
// filesMax.
std::mutex metadataLock;
// The serial of the image loaded last (imageSerial of its slot). Start value 0; guarded by
// metadataLock.
uint64_t lastImageSerial = 0;

Key keyOf(const char* msgType) {
  char bytes[sizeof(Key)] = {};
  for (int i = 0; i < kCacheKeySize && msgType[i] != 0; ++i) bytes[i] = msgType[i];
  Key key;
  std::memcpy(key.words, bytes, sizeof bytes);
  return key;
}

Key removedKey() {
  char bytes[sizeof(Key)] = {};
  std::memset(bytes, kRemovedMarker, kCacheKeySize);
  Key key;
  std::memcpy(key.words, bytes, sizeof bytes);
  return key;
}

Key storedKey(const MetadataCacheEntry& slot) {
  return {
      {slot.key[0].load(std::memory_order_relaxed), slot.key[1].load(std::memory_order_relaxed)}};
}

void storeKey(MetadataCacheEntry& slot, const Key& key) {
  slot.key[0].store(key.words[0], std::memory_order_relaxed);
  slot.key[1].store(key.words[1], std::memory_order_relaxed);
}

// The key compares exactly. A stored key holds at most ten characters and zeros after them, so it
// equals the padded request exactly when the texts are equal; a request longer than ten
// characters has no zero where the stored key has one, and never equals it.
bool keyEquals(const MetadataCacheEntry& slot, const Key& key) {
  const Key stored = storedKey(slot);
  return stored.words[0] == key.words[0] && stored.words[1] == key.words[1];
}

bool isRemoved(const MetadataCacheEntry& slot) {
  return keyEquals(slot, removedKey());
}

bool isFree(const MetadataCacheEntry& slot) {
  char first = 0;
  const Key stored = storedKey(slot);
  std::memcpy(&first, stored.words, 1);
  return first == 0;
}

void markRemoved(MetadataCacheEntry& slot) {
  storeKey(slot, removedKey());
}

// A key "begins with" name when its first strlen(name) bytes are the name's characters. A name
// longer than the key field cannot be a prefix of any key.
bool keyBeginsWith(const MetadataCacheEntry& slot, const char* name) {
  const size_t length = std::strlen(name);
  if (length > kCacheKeySize) return false;
  const Key stored = storedKey(slot);
  return std::memcmp(stored.words, name, length) == 0;
}

uint32_t holders(uint32_t state) {
  return state & kHolders;
}

// Adds a holder to an open slot; false when the slot is not open (free, removed, pending, or
// closed for replacement).
bool takeHolder(MetadataCacheEntry& slot) {
  uint32_t state = slot.state.load(std::memory_order_relaxed);
  do {
    if ((state & kOpen) == 0 || holders(state) == kHolders) return false;
  } while (!slot.state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed));
  return true;
}

// Closes a loaded slot that has no holder, so that it can be replaced; a removed slot is closed
// already. False when a holder came first.
bool closeForReplacement(MetadataCacheEntry& slot) {
  if (isRemoved(slot)) return true;
  uint32_t open = kOpen;
  return slot.state.compare_exchange_strong(open, 0, std::memory_order_acq_rel);
}

// A level names a file inside the metadata directory, and the level comes from the message. A
// path separator would let a counterparty choose a file outside it ("8=../x", "8=a/b/c"), and an
// empty level or one of dots only names no file of its own there. Any other level is used as its
// bytes stand: blanks, "+" and bytes beyond ASCII can all stand in a file name. Returns why the
// level is refused, or null.
const char* levelRefusal(const char* level) {
  if (*level == 0) return "empty";
  bool onlyDots = true;
  for (const char* c = level; *c != 0; ++c) {
    if (*c == '/' || *c == '\\') return "a path separator";
    onlyDots = onlyDots && *c == '.';
  }
  return onlyDots ? "only dots" : nullptr;
}

// The image that a request falls back on when no slot can be had: empty, never replaced.
const mtx::MetadataImage& emptyImage() {
  static const std::unique_ptr<mtx::MetadataImage> image = mtx::MetadataImage::makeDefault();
  return *image;
}

// Frees the image of a closed slot and marks it removed. Caller holds metadataLock.
void removeEntry(int index) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> removeEntry() fileno=%d\n", index);
  MetadataCacheEntry& slot = cacheTable[index];
  slot.image.reset();
  slot.imageSerial = 0;
  slot.lastUse.store(0, std::memory_order_relaxed);
  markRemoved(slot);
  filesMax.fetch_sub(1, std::memory_order_relaxed);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- removeEntry()\n");
}

// The slot to load into when every slot is taken by a level: the scan's candidate, else the
// least recently used slot without holders, closed. -1 when every slot is held (or flushed and
// still held). Caller holds metadataLock.
int closeCandidate(int candidate) {
  if (closeForReplacement(cacheTable[candidate])) return candidate;
  // When slot 0 (where the scan starts) or the scan's choice is held, the least recently used
  // idle slot is taken instead; replacing a held slot would free an image its holder is reading.
  int order[kCacheSlots];
  for (int i = 0; i < kCacheSlots; ++i) order[i] = i;
  std::stable_sort(order, order + kCacheSlots, [](int a, int b) {
    return cacheTable[a].lastUse.load(std::memory_order_relaxed) <
           cacheTable[b].lastUse.load(std::memory_order_relaxed);
  });
  for (int i : order) {
    if (closeForReplacement(cacheTable[i])) return i;
  }
  return -1;
}

// Another holder of a level flushed while held, when no slot can be had to load the level again:
// its old image serves rather than none. -1 when there is none. Caller holds metadataLock.
int takePendingFallback(const Key& key) {
  for (int index = 0; index < kCacheSlots; ++index) {
    MetadataCacheEntry& slot = cacheTable[index];
    if (!keyEquals(slot, key)) continue;
    uint32_t state = slot.state.load(std::memory_order_relaxed);
    // A pending slot without holders is being removed by its last holder.
    while ((state & kPending) != 0 && holders(state) != 0 && holders(state) != kHolders) {
      if (slot.state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed))
        return index;
    }
  }
  return -1;
}

// The slot that holds msgType with a holder taken on it, loading the file into a free, removed
// or least recently used idle slot when no open slot holds it. A slot flushed while held is not
// taken: the level is loaded again. Returns -1 when the file cannot be had or no slot can.
// Caller holds metadataLock.
int findEntry(const char* msgType, const Key& key, [[maybe_unused]] int trace, MissLog missLog) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> findEntry() msgType=%s\n", msgType);
  int candidate = 0;
  int32_t candidateStamp = cacheTable[0].lastUse.load(std::memory_order_relaxed) + 1;
  int index = 0;
  for (; index < kCacheSlots; ++index) {
    MetadataCacheEntry& slot = cacheTable[index];
    if (isFree(slot)) break;
    if (isRemoved(slot)) {
      if (!isRemoved(cacheTable[candidate])) {
        candidate = index;
        candidateStamp = slot.lastUse.load(std::memory_order_relaxed);
      }
      continue;
    }
    const uint32_t state = slot.state.load(std::memory_order_relaxed);
    if ((state & kPending) != 0) continue;  // neither handed out again nor replaced
    if (keyEquals(slot, key) && takeHolder(slot)) {
      TRACE(trace, "Meta data index entry is %d, minUse %d %d\n", index, candidate, candidateStamp);
      TRACE(traceSwitch(traceModule), "PLUGIN: <- findEntry() i=%d\n", index);
      return index;
    }
    const int32_t stamp = slot.lastUse.load(std::memory_order_relaxed);
    if (stamp < candidateStamp && holders(state) == 0) {
      candidate = index;
      candidateStamp = stamp;
    }
  }
  TRACE(trace, "Meta data index entry is %d, minUse %d %d\n", index, candidate, candidateStamp);

  if (index == kCacheSlots) {
    candidate = closeCandidate(candidate);
    if (candidate < 0) {
      const int pending = takePendingFallback(key);
      if (pending < 0) TRACE(trace, "Every meta data slot is in use\n");
      TRACE(traceSwitch(traceModule), "PLUGIN: <- findEntry() i=%d\n", pending);
      return pending;
    }
    removeEntry(candidate);
    filesRemoved.fetch_add(1, std::memory_order_relaxed);
    index = candidate;
  }

  std::string path = metaDir;
  if (!path.empty() && path.back() != kSeparator) path += kSeparator;
  path += msgType;
  path += ".mtx";
  TRACE(trace, "Opening meta data file - %s\n", path.c_str());

  std::string reason;
  std::unique_ptr<mtx::MetadataImage> image = mtx::MetadataImage::fromFile(path, &reason);
  if (!image) {
    // A file that is missing, unreadable or not a metadata file is reported alike.
    TRACE(trace, "Unable to open meta data file - %s\n", path.c_str());
    TRACE(trace, "%s\n", reason.c_str());
    if (missLog == MissLog::Log)
      traceError(kSourceFile, __LINE__, "Unable to open meta data file - %s\n", path.c_str());
    TRACE(traceSwitch(traceModule), "PLUGIN: <- findEntry() i=%d\n", -1);
    return -1;
  }
  TRACE(trace, "Number of bytes read %d\n into 0x%x\n", static_cast<int>(image->byteSize()),
        traceAddress(image.get()));
  TRACE(trace, "Names at 0x%x, Unicode names at 0x%x, Repeat data at 0x%x\n",
        traceAddress(image->narrowText(0)), traceAddress(image->unicodeText(0)),
        static_cast<unsigned>(image->header().repeatOffset));

  MetadataCacheEntry& slot = cacheTable[index];
  slot.image = std::move(image);
  slot.imageSerial = ++lastImageSerial;
  filesOpened.fetch_add(1, std::memory_order_relaxed);
  filesMax.fetch_add(1, std::memory_order_relaxed);
  char stored[kCacheKeySize] = {};
  std::strncpy(stored, msgType, kCacheKeySize - 1);
  storeKey(slot, keyOf(stored));
  // Opened with its requester as its first holder.
  slot.state.store(kOpen | 1, std::memory_order_release);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- findEntry() i=%d\n", index);
  return index;
}

// useCounter after `value` hand-outs from 0, as if raised one by one: past kUseCounterLimit it
// restarts at 1.
int32_t shownUses(int64_t value) {
  return static_cast<int32_t>(value > kUseCounterLimit ? (value - 1) % kUseCounterLimit + 1
                                                       : value);
}

// Raises useCounter by n hand-outs as if taken one by one: past kUseCounterLimit it restarts at
// 1, and every stamp is set back to 0. Returns the value it reached, the last hand-out's stamp.
int32_t raiseUseCounter(int32_t n) {
  std::atomic<int32_t>& counter = useCounter.stamped;
  int32_t current = counter.load(std::memory_order_relaxed);
  int32_t raised = 0;
  bool restarted = false;
  do {
    const int64_t value = int64_t{current} + n;
    restarted = value > kUseCounterLimit;
    raised = shownUses(value);
  } while (!counter.compare_exchange_weak(current, raised, std::memory_order_relaxed));
  if (restarted) {
    for (MetadataCacheEntry& slot : cacheTable) slot.lastUse.store(0, std::memory_order_relaxed);
  }
  return raised;
}

// The last holder of a pending slot removes it. Nothing else changes a pending slot without
// holders: no request takes it, and a flush leaves it pending.
void removePending([[maybe_unused]] int trace, int index) {
  std::lock_guard<std::mutex> lock(metadataLock);
  MetadataCacheEntry& slot = cacheTable[index];
  slot.state.store(0, std::memory_order_relaxed);
  markRemoved(slot);
  slot.lastUse.store(0, std::memory_order_relaxed);
  TRACE(trace, "Cache file entry deleted for fileIdx(%d)\n", index);
}

// Takes one holder off a slot.
void giveBack([[maybe_unused]] int trace, int index) {
  MetadataCacheEntry& slot = cacheTable[index];
  uint32_t state = slot.state.load(std::memory_order_relaxed);
  do {
    if (holders(state) == 0) {
      TRACE(trace, "Invalid use count for fileIdx(%d) inUseCount(%d)\n", index, 0);
      return;
    }
  } while (!slot.state.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
  if ((state & kPending) != 0 && holders(state) == 1) removePending(trace, index);
}

// An open slot that holds key, taken without the lock; -1 when there is none (the level is then
// asked for under the lock, where it is loaded).
int takeLoaded(const Key& key) {
  for (int index = 0; index < kCacheSlots; ++index) {
    MetadataCacheEntry& slot = cacheTable[index];
    if ((slot.state.load(std::memory_order_relaxed) & kOpen) == 0 || !keyEquals(slot, key))
      continue;
    if (!takeHolder(slot)) continue;
    // Replaced between the look and the take: not this level after all.
    if (keyEquals(slot, key)) return index;
    giveBack(0, index);
  }
  return -1;
}

// Closes a slot matched by a flush. Returns true when it is held: it is then pending, and its
// last holder removes it; otherwise it is removed now. Caller holds metadataLock.
bool flushSlot(MetadataCacheEntry& slot) {
  uint32_t state = slot.state.load(std::memory_order_relaxed);
  while (true) {
    if ((state & kPending) != 0) return true;
    if (holders(state) == 0) {
      if (slot.state.compare_exchange_weak(state, 0, std::memory_order_acq_rel)) {
        markRemoved(slot);
        return false;
      }
    } else if (slot.state.compare_exchange_weak(state, holders(state) | kPending,
                                                std::memory_order_acq_rel)) {
      return true;
    }
  }
}

}  // namespace

// ---- Counters (relaxed atomics) --------------------------------------------------------------
std::atomic<int32_t> filesOpened{0};   // successful loads; under metadataLock
std::atomic<int32_t> filesRemoved{0};  // replacements of a slot by another level; under the lock
std::atomic<int32_t> filesMax{0};      // loads minus replacements; under the lock
UseCounter useCounter;                 // stamp source for lastUse; raised by compare-and-swap

int32_t UseCounter::load() const {
  int64_t uses = stamped.load(std::memory_order_relaxed);
  for (const CounterLane* lane = lastCounterLane(); lane != nullptr; lane = lane->next)
    uses += lane->slotUses.load(std::memory_order_relaxed);
  return shownUses(uses);
}

void initializeMetadata() {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> initializeMetadata()\n");
  std::lock_guard<std::mutex> lock(metadataLock);
  for (MetadataCacheEntry& slot : cacheTable) {
    storeKey(slot, Key{});
    slot.state.store(0, std::memory_order_relaxed);
    slot.image.reset();
    slot.lastUse.store(0, std::memory_order_relaxed);
    slot.imageSerial = 0;
  }

  const char* env = std::getenv("FIXMETADIR");
  if (env != nullptr) {
    metaDir.assign(env, std::min(std::strlen(env), kMaxDirectory));
  } else {
    metaDir = CORVALE_DEFAULT_METADATA_DIR;
  }
  if (!metaDir.empty() && metaDir.back() != kSeparator) metaDir += kSeparator;

  MetadataCacheEntry& slot = cacheTable[0];
  storeKey(slot, keyOf(kDefaultKey));
  slot.image = mtx::MetadataImage::makeDefault();
  slot.imageSerial = ++lastImageSerial;
  slot.state.store(kOpen, std::memory_order_release);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- initializeMetadata() metaDir=%s\n", metaDir.c_str());
}

namespace {

// The slot of msgType with a holder taken on it, or -1; counts no hand-out.
int lookUp([[maybe_unused]] int trace, const char* msgType, MissLog missLog) {
  TRACE(traceSwitch(traceModule), "Getting meta data for message type %s\n", msgType);
  if (const char* refusal = levelRefusal(msgType)) {
    // Logged and traced as a file that cannot be opened is, with the reason in place of the path.
    if (missLog == MissLog::Log) traceError(kSourceFile, __LINE__, kRefusedLevel, msgType, refusal);
    TRACE(trace, kRefusedLevel, msgType, refusal);
    TRACE(trace, "Could not find metadata for %s\n", msgType);
    return -1;
  }
  const Key key = keyOf(msgType);
  // A loaded level is taken without the lock. While tracing, the scan under the lock writes the
  // cache's lines as it always has.
  bool tracing = false;
#if CORVALE_DIAGNOSTIC
  tracing = trace != 0 || traceSwitch(traceModule) != 0;
#endif
  int index = tracing ? -1 : takeLoaded(key);
  if (index < 0) {
    std::lock_guard<std::mutex> lock(metadataLock);
    index = findEntry(msgType, key, trace, missLog);
  }
  if (index < 0) TRACE(trace, "Could not find metadata for %s\n", msgType);
  return index;
}

}  // namespace

int getMetaDataEntry(int trace, const char* msgType, MissLog missLog) {
  const int index = lookUp(trace, msgType, missLog);
  if (index < 0) return -1;
  cacheTable[index].lastUse.store(raiseUseCounter(1), std::memory_order_relaxed);
  TRACE(traceSwitch(traceModule), "Returning data index entry %d\n", index);
  return index;
}

int takeMessageSlot(int trace, const char* msgType, CounterLane* lane) {
  const int index = lookUp(trace, msgType, MissLog::Log);
  if (index < 0) return -1;
  countHeldSlotUse(lane);
  TRACE(traceSwitch(traceModule), "Returning data index entry %d\n", index);
  return index;
}

void decrementUseCount(int trace, int slotIndex) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> decrementUseCount() fileIdx(%d)\n", slotIndex);
  if (slotIndex < 0 || slotIndex >= kCacheSlots) return;
  giveBack(trace, slotIndex);
  TRACE(traceSwitch(traceModule), "PLUGIN: <- decrementUseCount()\n");
}

void releaseMessageSlot(int trace, int slotIndex, CounterLane* lane) {
  if (slotIndex < 0 || slotIndex >= kCacheSlots) return;
  MetadataCacheEntry& slot = cacheTable[slotIndex];
  // The message's hand-outs, each a stamp of its own as if taken one by one; a slot flushed
  // meanwhile keeps its cleared stamp.
  const int32_t uses = lane->slotUses.load(std::memory_order_relaxed);
  lane->slotUses.store(0, std::memory_order_relaxed);
  const int32_t stamp = raiseUseCounter(uses);
  if ((slot.state.load(std::memory_order_relaxed) & kPending) == 0)
    slot.lastUse.store(stamp, std::memory_order_relaxed);
  giveBack(trace, slotIndex);
}

const mtx::MetadataImage& metadataImage(int slot) {
  if (slot < 0 || slot >= kCacheSlots || !cacheTable[slot].image) return emptyImage();
  return *cacheTable[slot].image;
}

uint64_t metadataImageSerial(int slot) {
  if (slot < 0 || slot >= kCacheSlots || !cacheTable[slot].image) return 0;
  return cacheTable[slot].imageSerial;
}

void removeMetaDataEntry(const char* name) {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> removeMetaDataEntry() for %s\n", name);
  {
    std::lock_guard<std::mutex> lock(metadataLock);
    bool found = false;
    for (MetadataCacheEntry& slot : cacheTable) {
      if (!keyBeginsWith(slot, name)) continue;
      found = true;
      if (flushSlot(slot)) {
        TRACE(traceSwitch(traceMgmt), "Message type(%s) scheduled for later removal\n", name);
      } else {
        TRACE(traceSwitch(traceMgmt), "Message type(%s) removed from cache\n", name);
      }
      slot.lastUse.store(0, std::memory_order_relaxed);
    }
    if (!found) TRACE(traceSwitch(traceMgmt), "Message type (%s) not found in cache\n", name);
  }
  TRACE(traceSwitch(traceModule), "PLUGIN: <- removeMetaDataEntry()\n");
}

void removeAllMetaData() {
  TRACE(traceSwitch(traceModule), "PLUGIN: -> removeAllMetaData()\n");
  {
    std::lock_guard<std::mutex> lock(metadataLock);
    for (int i = 1; i < kCacheSlots; ++i) {
      flushSlot(cacheTable[i]);
      cacheTable[i].lastUse.store(0, std::memory_order_relaxed);
    }
  }
  TRACE(traceSwitch(traceModule), "PLUGIN: <- removeAllMetaData()\n");
}

CacheSlotState cacheSlotState(int slotIndex) {
  CacheSlotState state{};
  if (slotIndex < 0 || slotIndex >= kCacheSlots) return state;
  std::lock_guard<std::mutex> lock(metadataLock);
  const MetadataCacheEntry& slot = cacheTable[slotIndex];
  const Key key = storedKey(slot);
  std::memcpy(state.msgType, key.words, sizeof state.msgType);
  const uint32_t word = slot.state.load(std::memory_order_relaxed);
  state.flags = (word & kPending) != 0 ? REMOVE_PENDING : 0;
  state.inUseCount = static_cast<int16_t>(holders(word));
  state.lastUse = slot.lastUse.load(std::memory_order_relaxed);
  state.hasImage = slot.image != nullptr;
  return state;
}

const char* metadataDirectory() {
  return metaDir.c_str();
}

const char* metadataVersion() {
  return kMetadataVersion;
}

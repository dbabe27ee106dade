// metadata - the process-wide cache of metadata images, one per FIX level.
//
// Ten slots. Slot 0 holds the empty default image; slots 1 to 9 start free and are loaded in
// index order from "<metaDir>/<level>.mtx". A caller takes a slot with getMetaDataEntry and must
// give it back with decrementUseCount when its write (or, while tracing, its parse step) ends,
// also when it ends by an exception (use MetadataHold); a parse otherwise holds its slot for the
// whole message and gives it back with releaseMessageSlot. While held, a slot is never replaced
// and its image may be read without the lock. When no slot can be had for a level, a request
// fails with -1.
//
// Taking and giving back a slot of a loaded level takes no lock: each slot keeps its holders in
// an atomic word. metadataLock serialises loading, replacing and flushing, and a slot is replaced
// only once it has no holder. A flush of a held level closes its slot to new holders: the next
// request loads the file into another slot, and the last holder of the old one removes it, so a
// flush takes effect however busy the level is. (While tracing, every request takes the lock, so
// that the cache writes its lines as it always has.)
//
// Process-wide state (this module): the slot table, metaDir (set once at load) and the four
// counters (relaxed atomics, read without the lock by the statistics report).
#ifndef CORVALE_PLUGIN_METADATA_H
#define CORVALE_PLUGIN_METADATA_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "mtx/mtx.h"
#include "statistics.h"

constexpr int kCacheSlots = 10;
constexpr int kCacheKeySize = 11;                 // ten characters and a zero
constexpr unsigned char kRemovedMarker = 0xBB;    // every key byte: the slot is removed
constexpr uint8_t REMOVE_PENDING = 0x01;          // CacheSlotState: flushed while in use
constexpr int32_t kUseCounterLimit = 2147483642;  // stamps are reset past this

extern std::atomic<int32_t> filesOpened;
extern std::atomic<int32_t> filesRemoved;
extern std::atomic<int32_t> filesMax;
// The stamp source for lastUse: raised by every hand-out of a slot. The steps of a message that
// holds its slot are counted in its context's lane at once and moved here when the slot is given
// back, so that parser threads do not raise one shared word per step; reading adds the lanes and
// shows the count as the one counter would, restarting at 1 past kUseCounterLimit.
class UseCounter {
 public:
  int32_t load() const;
  operator int32_t() const { return load(); }
  // Sets the counter; no message may hold its slot (a test that starts near the limit).
  void store(int32_t value) { stamped.store(value, std::memory_order_relaxed); }
  std::atomic<int32_t> stamped{0};  // hand-outs whose stamps are given; at most kUseCounterLimit
};
extern UseCounter useCounter;

// Builds the table, the default slot and metaDir ("FIXMETADIR", else the build's default).
void initializeMetadata();
// Whether a level that cannot be had is logged. A caller that asks again for the same message
// (a traced parse step) logs the miss only the first time, so that a long message does not flood
// the broker's log.
enum class MissLog { Log, Quiet };
// The slot holding msgType, loading it if needed; -1 when it cannot be had (logged unless
// missLog says Quiet). Takes the lock only to load a level.
int getMetaDataEntry(int trace, const char* msgType, MissLog missLog = MissLog::Log);
// Releases a slot taken by getMetaDataEntry. Takes the lock only when it removes a flushed slot.
void decrementUseCount(int trace, int slot);
// The slot of a message's level, held for the whole message: as getMetaDataEntry, but the
// hand-out is counted in the context's lane, and the slot is stamped when it is given back. For
// a parse that writes no trace lines.
int takeMessageSlot(int trace, const char* msgType, CounterLane* lane);
// A later step of the message served by the slot it holds: one hand-out more, in the lane.
inline void countHeldSlotUse(CounterLane* lane) {
  addToLane(lane->slotUses, 1);
}
// Gives back a slot taken by takeMessageSlot and moves the message's hand-outs from the lane to
// useCounter, the slot's lastUse taking the value they reach.
void releaseMessageSlot(int trace, int slot, CounterLane* lane);
// The image of a slot that the caller holds. For -1 (no slot could be had): an empty image that
// is never replaced, so a caller may always read what this returns for the length of its step.
const mtx::MetadataImage& metadataImage(int slot);
// A number that names the image of a slot the caller holds and no other image loaded before or
// after it, so that what is worked out from an image can be kept under it (0 for -1). An image
// loaded again from the same file gets a new number: the file may have changed.
uint64_t metadataImageSerial(int slot);
// Flush every slot whose key begins with name (pending while in use). Takes the lock.
void removeMetaDataEntry(const char* name);
// Flush slots 1 to 9. Takes the lock.
void removeAllMetaData();

// Releases the held slot when the scope ends, normally or by an exception.
class MetadataHold {
 public:
  MetadataHold(int trace, int slot) : trace_(trace), slot_(slot) {}
  ~MetadataHold() {
    if (slot_ >= 0) decrementUseCount(trace_, slot_);
  }
  MetadataHold(const MetadataHold&) = delete;
  MetadataHold& operator=(const MetadataHold&) = delete;

 private:
  int trace_;
  int slot_;
};

// For tests and the statistics report: a copy of one slot's bookkeeping, taken under the lock.
struct CacheSlotState {
  char msgType[kCacheKeySize];
  uint8_t flags;
  int16_t inUseCount;
  int32_t lastUse;
  bool hasImage;
};
CacheSlotState cacheSlotState(int slot);
const char* metadataDirectory();

const char* metadataVersion();

#endif  // CORVALE_PLUGIN_METADATA_H

// arena.h - a chunked bump allocator: one per message, freed all at once with the message, or
// emptied for the parser's next message.
//
// Memory is handed out in order from chunks that grow from 8 KiB to 64 KiB (the first holds the
// tree of a typical message of a few dozen fields); a request larger than a quarter of the chunk
// size gets a chunk of its own. Nothing is freed before the arena is destroyed or reset, and no
// destructor of what it holds is run. Not thread-safe (a message is used by one thread at a time).
//
// Under AddressSanitizer every piece is followed by a poisoned gap and the free space is poisoned,
// so a read past the end of a name, a value or the input is caught as it is in separately
// allocated blocks, and so is a read through a handle of a message whose arena was reset.
#ifndef CORVALE_BROKER_ARENA_H
#define CORVALE_BROKER_ARENA_H

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define CORVALE_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVALE_ARENA_ASAN 1
#endif
#endif
#ifdef CORVALE_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace broker::detail {

class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // size bytes aligned to alignment (a power of two, at most alignof(std::max_align_t)), or null
  // when memory runs out: no exception, so that the broker's element calls, which report that as
  // a return code, need no handler around the common case. Defined here because every element,
  // name and value of a message is allocated through it: the common case, room left in the
  // current chunk, is inlined.
  void* allocate(std::size_t size, std::size_t alignment) noexcept {
    if (size == 0) size = 1;  // distinct addresses for empty values
    void* at = nullptr;
    if (allocateHere(size, alignment, at)) return at;
    return allocateInNewChunk(size);
  }
  // allocate() for a size that is not 0, from the current chunk only: false when it has no room
  // left, without making a call, so that a caller with a way of its own for that case keeps its
  // common case free of calls (and of the stack frame they would need).
  bool allocateHere(std::size_t size, std::size_t alignment, void*& piece) noexcept {
    // An arena without a chunk has a null cursor and end: no size fits there, so that case needs
    // no test of its own.
    const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(cursor_) + alignment - 1) &
                              ~static_cast<std::uintptr_t>(alignment - 1);
    if (at > reinterpret_cast<std::uintptr_t>(end_) ||
        size + kGap > static_cast<std::size_t>(reinterpret_cast<std::uintptr_t>(end_) - at))
      return false;
    cursor_ = reinterpret_cast<char*>(at + size + kGap);
    piece = handOut(reinterpret_cast<void*>(at), size);
    return true;
  }
  // Empties the arena for another message: everything handed out is gone, the current chunk is
  // kept for what comes next and the others are freed.
  void reset() noexcept;
  std::size_t bytesReserved() const { return reserved_; }

  // The poisoned gap behind every piece (none without AddressSanitizer). A caller that keeps two
  // texts in one piece leaves a gap of its own between them and has it poisoned by poisonGap, so
  // that a read past the first is caught as it is past a piece of its own.
#ifdef CORVALE_ARENA_ASAN
  static constexpr std::size_t kGap = 16;
  static void poisonGap(void* at) noexcept {
    ASAN_POISON_MEMORY_REGION(at, kGap);
  }
#else
  static constexpr std::size_t kGap = 0;
  static void poisonGap(void*) noexcept {}
#endif

 private:
  struct Chunk {
    Chunk* next;
    std::size_t size;  // usable bytes after the header
  };
#ifdef CORVALE_ARENA_ASAN
  static void* handOut(void* at, std::size_t size) noexcept {
    ASAN_UNPOISON_MEMORY_REGION(at, size);
    return at;
  }
#else
  static void* handOut(void* at, std::size_t) noexcept {
    return at;
  }
#endif
  Chunk* newChunk(std::size_t size) noexcept;
  // allocate() when the current chunk has no room left: size (not 0) bytes from a new chunk.
  void* allocateInNewChunk(std::size_t size) noexcept;

  Chunk* chunks_ = nullptr;   // most recent first
  Chunk* current_ = nullptr;  // the chunk cursor_ points into
  char* cursor_ = nullptr;    // next free byte of the current chunk
  char* end_ = nullptr;       // end of the current chunk
  std::size_t nextSize_ = 8192;
  std::size_t reserved_ = 0;  // bytes of all chunks, headers included
};

}  // namespace broker::detail

#endif  // CORVALE_BROKER_ARENA_H

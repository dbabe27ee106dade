#include "broker/arena.h"

#include <cstdint>
#include <cstdlib>

namespace broker::detail {

namespace {
constexpr std::size_t kMaxChunk = 64 * 1024;
constexpr std::size_t kHeader =
    (sizeof(void*) * 2 + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

char* dataOf(void* chunk) {
  return static_cast<char*>(chunk) + kHeader;
}

// What a chunk holds is unreadable until handed out (a no-op without AddressSanitizer).
void poison(char* data, std::size_t size) {
#ifdef CORVALE_ARENA_ASAN
  ASAN_POISON_MEMORY_REGION(data, size);
#else
  (void)data;
  (void)size;
#endif
}

// Hands a chunk back to the C library, readable again as it must be for it.
void release(void* chunk, std::size_t size) {
#ifdef CORVALE_ARENA_ASAN
  ASAN_UNPOISON_MEMORY_REGION(chunk, kHeader + size);
#else
  (void)size;
#endif
  std::free(chunk);
}
}  // namespace

Arena::~Arena() {
  while (chunks_) {
    Chunk* next = chunks_->next;
    release(chunks_, chunks_->size);
    chunks_ = next;
  }
}

void Arena::reset() noexcept {
  for (Chunk* chunk = chunks_; chunk;) {
    Chunk* next = chunk->next;
    if (chunk != current_) release(chunk, chunk->size);
    chunk = next;
  }
  chunks_ = current_;
  reserved_ = 0;
  cursor_ = end_ = nullptr;
  if (!current_) return;
  current_->next = nullptr;
  reserved_ = kHeader + current_->size;
  cursor_ = dataOf(current_);
  end_ = cursor_ + current_->size;
  poison(cursor_, current_->size);
}

Arena::Chunk* Arena::newChunk(std::size_t size) noexcept {
  if (size > SIZE_MAX - kHeader) return nullptr;
  void* memory = std::malloc(kHeader + size);
  if (!memory) return nullptr;
  Chunk* chunk = static_cast<Chunk*>(memory);
  chunk->size = size;
  reserved_ += kHeader + size;
  poison(dataOf(chunk), size);
  return chunk;
}

void* Arena::allocateInNewChunk(std::size_t size) noexcept {
  if (size > nextSize_ / 4) {
    // A large block: its own chunk, kept behind the current one so that the current chunk's free
    // space stays in use. Chunk data is aligned to max_align_t.
    if (size > SIZE_MAX - kGap) return nullptr;
    Chunk* chunk = newChunk(size + kGap);
    if (!chunk) return nullptr;
    if (chunks_) {
      chunk->next = chunks_->next;
      chunks_->next = chunk;
    } else {
      chunk->next = nullptr;
      chunks_ = chunk;
    }
    return handOut(dataOf(chunk), size);
  }
  Chunk* chunk = newChunk(nextSize_);
  if (!chunk) return nullptr;
  chunk->next = chunks_;
  chunks_ = chunk;
  current_ = chunk;
  if (nextSize_ < kMaxChunk) nextSize_ *= 2;
  char* data = dataOf(chunk);
  cursor_ = data + size + kGap;
  end_ = data + chunk->size;
  return handOut(data, size);
}

}  // namespace broker::detail

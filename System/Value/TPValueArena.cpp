#include "System/Value/TPValueArena.h"

#include <sys/single_threaded.h>

#include <algorithm>

#if defined(__SANITIZE_ADDRESS__)
#define TP_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TP_ARENA_ASAN 1
#endif
#endif
#ifdef TP_ARENA_ASAN
#include <sanitizer/asan_interface.h>
#define TP_ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define TP_ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define TP_ARENA_POISON(p, n) ((void)(p), (void)(n))
#define TP_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// Blocks between the smallest and this size are made this size, and each
// thread keeps one such block when it is freed there, for the next values
// made on it: a thread that decodes message after message reuses one block
// instead of asking the allocator each time. (One size only, so that what
// the cache holds does not depend on what was decoded before.) Not under
// AddressSanitizer, where reuse would hide a use after free.
#ifdef TP_ARENA_ASAN
constexpr bool kCacheBlocks = false;
#else
constexpr bool kCacheBlocks = true;
#endif

thread_local void* tCachedBlock = nullptr;
thread_local bool tThreadEnded = false;  // the cache is gone: free blocks at once

}  // namespace

struct TPValueArena::CacheOwner {
    ~CacheOwner() {
        tThreadEnded = true;
        if (auto* block = static_cast<Block*>(tCachedBlock)) block->free();
        tCachedBlock = nullptr;
    }
};

bool TPValueArena::cache(Block* block) noexcept {
    if (!kCacheBlocks || tThreadEnded || tCachedBlock || block->capacity() != kCachedBlockBytes) return false;
    static thread_local CacheOwner owner;  // frees the cached block when the thread ends
    (void)owner;
    block->live.store(kFilling, std::memory_order_relaxed);
    block->made = 0;
    block->cursor = block->begin();
    tCachedBlock = block;
    return true;
}

TPValueArena::Block* TPValueArena::takeCached() noexcept {
    auto* cached = static_cast<Block*>(tCachedBlock);
    tCachedBlock = nullptr;
    return cached;
}

TPValueArena::Block* TPValueArena::Block::create(size_t capacity) {
    static_assert(sizeof(Block) % kAlign == 0, "values start aligned after the header");
    void* memory = ::operator new(sizeof(Block) + capacity);
    Block* block = new (memory) Block;
    block->cursor = block->begin();
    block->end = block->begin() + capacity;
    TP_ARENA_POISON(block->begin(), capacity);
    return block;
}

void TPValueArena::Block::retire() noexcept {
    // The acquire of the last release makes every value's writes visible here.
    if (!cache(this)) free();
}

void TPValueArena::Block::free() noexcept {
    TP_ARENA_UNPOISON(begin(), static_cast<size_t>(end - begin()));
    this->~Block();
    ::operator delete(static_cast<void*>(this));
}

void* TPValueArena::Block::take(size_t bytes, size_t align, bool counted) {
    const uintptr_t at = (reinterpret_cast<uintptr_t>(cursor) + (align - 1)) & ~uintptr_t(align - 1);
    char* p = reinterpret_cast<char*>(at);
    if (p > end || static_cast<size_t>(end - p) < bytes) return ::operator new(bytes);
    cursor = p + bytes;
    if (counted) ++made;
    TP_ARENA_UNPOISON(p, bytes);
    return p;
}

void TPValueArena::Block::release(void* p, size_t bytes) noexcept {
    char* c = static_cast<char*>(p);
    if (c < begin() || c >= end) {
        ::operator delete(p);
        return;
    }
    TP_ARENA_POISON(p, bytes);
    // As the standard library's reference counts do: while the process has
    // one thread, nobody else can be counting (a new thread starts after
    // this flag drops, and sees what was written before).
    if (__libc_single_threaded) {
        const uint64_t left = live.load(std::memory_order_relaxed) - 1;
        live.store(left, std::memory_order_relaxed);
        if (left == 0) retire();
        return;
    }
    if (live.fetch_sub(1, std::memory_order_acq_rel) == 1) retire();
}

void TPValueArena::Block::seal() noexcept {
    // live was kFilling less the values that died meanwhile; it becomes the
    // number still alive.
    const uint64_t delta = made - kFilling;
    if (__libc_single_threaded) {
        const uint64_t left = live.load(std::memory_order_relaxed) + delta;
        live.store(left, std::memory_order_relaxed);
        if (left == 0) retire();
        return;
    }
    if (live.fetch_add(delta, std::memory_order_acq_rel) + delta == 0) retire();
}

void TPValueArena::grow(size_t bytes) {
    size_t capacity = std::max(std::clamp(nextBytes_, kMinBlockBytes, kMaxBlockBytes), bytes + kAlign);
    Block* block = nullptr;
    // Rounded up to the cached size only when that at most doubles it: a
    // decoded message that is kept (a client's backlog, a stored payload)
    // keeps its whole block.
    if (capacity > kMinBlockBytes && capacity <= kCachedBlockBytes && capacity * 2 >= kCachedBlockBytes) {
        capacity = kCachedBlockBytes;
        block = takeCached();
    }
    if (!block) block = Block::create(capacity);
    if (current_) current_->seal();
    current_ = block;
    nextBytes_ = std::min(capacity * 2, kMaxBlockBytes);
}

// Values made together, such as the objects of one decoded property list,
// taken from a few shared blocks instead of one heap allocation each.
//
// They stay ordinary std::shared_ptr objects: each value keeps the block it
// sits in alive, values may cross threads and die in any order, and a block
// is freed when the last value in it dies. The arena is used by one thread
// while the values are made, and may go away before them.
//
// Under AddressSanitizer a value's bytes are poisoned when it dies, so that a
// use after free is still reported (as a use after poison while its block
// lives, as a heap use after free once the block is gone).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

class TPValueArena {
public:
    // `firstBlockBytes`: what the caller expects to make, say; later blocks
    // grow from there.
    explicit TPValueArena(size_t firstBlockBytes = 1024) : nextBytes_(firstBlockBytes) {}
    ~TPValueArena() {
        if (current_) current_->seal();
    }
    TPValueArena(const TPValueArena&) = delete;
    TPValueArena& operator=(const TPValueArena&) = delete;

    template <class T, class... Args>
    std::shared_ptr<T> make(Args&&... args) {
        reserve(sizeof(T) + kControlBytes);
        return std::allocate_shared<T>(Allocator<T>(current_), std::forward<Args>(args)...);
    }

    // A value made from a copy of `length` bytes at `bytes`, which it keeps
    // alive (they share its block): T(args..., copy, length).
    template <class T, class... Args>
    std::shared_ptr<T> makeWithCopy(const void* bytes, size_t length, Args&&... args) {
        reserve(length + sizeof(T) + kControlBytes + kAlign);
        auto* copy = static_cast<uint8_t*>(current_->take(length ? length : 1, 1, false));
        if (length) std::memcpy(copy, bytes, length);
        return std::allocate_shared<T>(Allocator<T>(current_), std::forward<Args>(args)..., copy, length);
    }

private:
    static constexpr size_t kAlign = alignof(std::max_align_t);
    // What std::allocate_shared adds to a value: counts, the allocator and
    // padding.
    static constexpr size_t kControlBytes = 48;
    // The smallest block, with its header, still comes from the allocator's
    // fast per-thread cache.
    static constexpr size_t kMinBlockBytes = 1024 - 64;
    static constexpr size_t kMaxBlockBytes = 64u << 10;
    // The one size of block that threads keep for reuse (see the .cpp).
    static constexpr size_t kCachedBlockBytes = 4096 - 64;
    // A block's count of live values is offset by this while the arena
    // fills it, so that values dying meanwhile never free it.
    static constexpr uint64_t kFilling = uint64_t{1} << 62;

    struct Block {
        std::atomic<uint64_t> live{kFilling};
        uint64_t made = 0;  // values taken, counted by the filling thread
        char* cursor;
        char* end;

        char* begin() { return reinterpret_cast<char*>(this + 1); }
        size_t capacity() { return static_cast<size_t>(end - begin()); }

        static Block* create(size_t capacity);
        // The last value died: the block goes to this thread's cache or is freed.
        void retire() noexcept;
        void free() noexcept;
        // `bytes` aligned to `align`; a value (`counted`) keeps the block.
        // From the heap when the block has no room (callers reserve first).
        void* take(size_t bytes, size_t align, bool counted);
        void release(void* p, size_t bytes) noexcept;
        // The arena is done with the block: from now on only its values keep it.
        void seal() noexcept;
    };

    template <class T>
    struct Allocator {
        using value_type = T;
        Block* block;
        explicit Allocator(Block* b) : block(b) {}
        template <class U>
        Allocator(const Allocator<U>& other) : block(other.block) {}
        T* allocate(size_t n) { return static_cast<T*>(block->take(n * sizeof(T), alignof(T), true)); }
        void deallocate(T* p, size_t n) noexcept { block->release(p, n * sizeof(T)); }
        template <class U>
        bool operator==(const Allocator<U>& other) const { return block == other.block; }
    };

    // Makes sure the current block has `bytes` free.
    void reserve(size_t bytes) {
        if (!current_ || static_cast<size_t>(current_->end - current_->cursor) < bytes + kAlign) grow(bytes);
    }
    void grow(size_t bytes);

    struct CacheOwner;
    static bool cache(Block* block) noexcept;
    static Block* takeCached() noexcept;

    Block* current_ = nullptr;
    size_t nextBytes_;
};

#include "veskox/memory/heapcache.h"

#include "veskox/utility/criticalsection.h"
#include "platform/thread.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

// How a thread finds its cache: each cached heap holds one of a fixed number
// of slots in a process table and a serial number never used again; a
// thread's own table (thread-local, no constructor) maps the slot to the
// serial and cache it last saw there. A heap that went away leaves entries
// whose serial no longer matches; they are overwritten, never followed.
//
// The cache structures are taken from the system allocator: the default heap
// builds its own cache while it is being created, before it could serve.

namespace vko {

namespace {

// Size classes: requests up to 264 bytes in 16-byte steps (chunks of 32,
// 48, ... 272 bytes at 16-byte alignment, as the mspace would make them),
// then four classes per power of two up to 16 KB.
constexpr unsigned FINE_CLASSES = 16;
constexpr size_t FINE_LIMIT = 264;
constexpr unsigned CLASS_COUNT = 40;

constexpr unsigned class_of_request(size_t n)
{
    if (n <= FINE_LIMIT)
        return n <= 24 ? 0 : static_cast<unsigned>((n - 9) >> 4);
    size_t t = n - 1;
    unsigned e = 63u - static_cast<unsigned>(__builtin_clzl(t));
    return FINE_CLASSES + (e - 8) * 4 + static_cast<unsigned>((t >> (e - 2)) & 3);
}

// The largest request of a class.
constexpr size_t class_request(unsigned k)
{
    if (k < FINE_CLASSES)
        return 16 * size_t(k) + 24;
    unsigned e = 8 + (k - FINE_CLASSES) / 4;
    return (size_t(1) << e) + (size_t((k - FINE_CLASSES) % 4 + 1) << (e - 2));
}

static_assert(class_of_request(HEAP_CACHE_LARGEST_REQUEST) == CLASS_COUNT - 1);
static_assert(class_request(CLASS_COUNT - 1) == HEAP_CACHE_LARGEST_REQUEST);
static_assert(class_of_request(FINE_LIMIT) == FINE_CLASSES - 1 && class_of_request(FINE_LIMIT + 1) == FINE_CLASSES);
static_assert(class_of_request(class_request(20)) == 20 && class_of_request(class_request(20) + 1) == 21);

// What a thread keeps of one class: about this many bytes, within these
// numbers of blocks. A refill brings half the capacity; a full bin gives half
// back.
constexpr size_t BIN_BYTES = 256 * 1024;
constexpr uint32_t MIN_BIN_BLOCKS = 16;
constexpr uint32_t MAX_BIN_BLOCKS = 128;

constexpr unsigned MAX_CACHED_HEAPS = 64;

enum Count : unsigned { BLOCKS, BYTES, FOOTPRINT, ALLOCATIONS, COUNTS };
constexpr unsigned LIVE_COUNTS = 3;  // the counts with peaks

// A cached block's first word links it to the next; its second holds the
// heap's cookie mixed with its address, which is how a second free of it is
// recognised.
struct Bin {
    void *head = nullptr;
    uint32_t count = 0;
};

struct alignas(64) ThreadCache {
    // The owner works on its bins without the heap's lock inside these
    // flags; a heap drains them holding its lock, so that the owner's own
    // batches under that lock need neither. A hand-shake of plain stores
    // and loads (see enter_own), not a locked instruction per call.
    std::atomic<bool> inside{false};
    std::atomic<bool> draining{false};
    // What the owner allocated and freed since it last gave its counts to
    // the heap, and the highest live values since then. Written by the owner
    // only; summed by readers.
    std::atomic<size_t> delta[COUNTS] = {};
    std::atomic<size_t> high[LIVE_COUNTS] = {};
    // The heap's live counts when the owner last gave its own: its peaks are
    // these plus its highs.
    std::atomic<size_t> start[LIVE_COUNTS] = {};
    ThreadCache *prev = nullptr;  // the heap's list
    ThreadCache *next = nullptr;
    Bin bins[CLASS_COUNT];
};

} // namespace

struct HeapCacheState {
    mspace ms = nullptr;
    CriticalSection *lock = nullptr;
    unsigned slot = 0;
    uint64_t serial = 0;
    uintptr_t cookie = 0;
    uintptr_t align_mask = 0;
    // The drainer's side of the hand-shake makes every thread pass a
    // barrier, so the owners' side needs none (else both fence).
    bool asymmetric = false;
    size_t chunk[CLASS_COUNT] = {};  // the smallest chunk a class holds
    uint32_t capacity[CLASS_COUNT] = {};
    size_t cached_limit = 0;  // larger chunks are not cached

    // Guards the list and every read or transfer of counts, so that a sum
    // never sees a thread's counts twice or not at all. What follows is
    // written by every refill and flush: on lines of its own, away from
    // what every call reads above.
    alignas(64) std::mutex threads_lock;
    ThreadCache *threads = nullptr;
    // Counts given by threads, and those of threads without a cache.
    std::atomic<size_t> base[COUNTS] = {};
    std::atomic<size_t> peak[LIVE_COUNTS] = {};
};

namespace {

using H = HeapCacheState;

struct Slot {
    uint64_t serial = 0;
    H *heap = nullptr;
};

constinit std::mutex slots_lock;
Slot slots[MAX_CACHED_HEAPS];
uint64_t last_serial = 0;

enum ThreadState : uint8_t { THREAD_FRESH, THREAD_LIVE, THREAD_ENDED };

struct ThreadEntry {
    uint64_t serial;
    ThreadCache *cache;
};

struct ThreadCaches {
    ThreadEntry entries[MAX_CACHED_HEAPS];
    ThreadState state;
};

constinit thread_local ThreadCaches own{};

void release_thread_caches();

// Its destructor gives the thread's caches back; it is armed by the
// thread's first cache.
struct ThreadEnd {
    bool armed = false;
    ~ThreadEnd() { release_thread_caches(); }
};

thread_local ThreadEnd thread_end;

// ---- counting -------------------------------------------------------------

inline void add(std::atomic<size_t> &a, size_t v) { a.store(a.load(std::memory_order_relaxed) + v, std::memory_order_relaxed); }
inline size_t get(const std::atomic<size_t> &a) { return a.load(std::memory_order_relaxed); }
inline ptrdiff_t signed_value(size_t v) { return static_cast<ptrdiff_t>(v); }

inline void raise(std::atomic<size_t> &a, size_t v)
{
    if (signed_value(v) > signed_value(get(a)))
        a.store(v, std::memory_order_relaxed);
}

// The owner counts on from the heap's live counts as they are now. The
// threads' lock is held.
void restart(H *h, ThreadCache *c)
{
    for (unsigned i = 0; i < LIVE_COUNTS; ++i) {
        c->high[i].store(0, std::memory_order_relaxed);
        c->start[i].store(get(h->base[i]), std::memory_order_relaxed);
    }
}

// A block counted by its owner thread (bytes and footprint as unsigned
// wrap-around amounts, so that frees are additions too).
inline void count(ThreadCache *c, size_t blocks, size_t bytes, size_t footprint, size_t allocations)
{
    add(c->delta[BLOCKS], blocks);
    add(c->delta[BYTES], bytes);
    add(c->delta[FOOTPRINT], footprint);
    add(c->delta[ALLOCATIONS], allocations);
    if (allocations)
        for (unsigned i = 0; i < LIVE_COUNTS; ++i)
            raise(c->high[i], get(c->delta[i]));
}

inline void count_chunk(ThreadCache *c, size_t chunk, bool allocated)
{
    size_t bytes = chunk - MSPACE_CHUNK_OVERHEAD;
    if (allocated)
        count(c, 1, bytes, chunk, 1);
    else
        count(c, size_t(0) - 1, size_t(0) - bytes, size_t(0) - chunk, 0);
}

// The owner's counts move to the heap, its peak settled first: exact while
// the other threads gave theirs since they last changed them. The heap's
// lock and its threads' lock are held.
void settle(H *h, ThreadCache *c)
{
    for (unsigned i = 0; i < LIVE_COUNTS; ++i)
        raise(h->peak[i], get(c->start[i]) + get(c->high[i]));
    for (unsigned i = 0; i < COUNTS; ++i) {
        add(h->base[i], get(c->delta[i]));
        c->delta[i].store(0, std::memory_order_relaxed);
    }
    restart(h, c);
}

// Whenever a thread takes the heap's lock. The heap's lock is held.
void give_counts(H *h, ThreadCache *c)
{
    std::lock_guard<std::mutex> guard(h->threads_lock);
    settle(h, c);
}

// ---- bins -------------------------------------------------------------------

inline uintptr_t *words(void *p) { return static_cast<uintptr_t *>(p); }
inline uintptr_t tag_of(const H *h, const void *p) { return h->cookie ^ reinterpret_cast<uintptr_t>(p); }
inline bool is_cached(const H *h, const void *p) { return static_cast<const uintptr_t *>(p)[1] == tag_of(h, p); }

inline void push(const H *h, Bin &b, void *p)
{
    words(p)[0] = reinterpret_cast<uintptr_t>(b.head);
    words(p)[1] = tag_of(h, p);  // keyed by address and heap: a double free finds the tag, a stray word seldom does
    b.head = p;
    ++b.count;
}

// Aligned, past the mspace's own state at the start of the region.
inline bool plausible(const H *h, const void *p)
{
    return (reinterpret_cast<uintptr_t>(p) & h->align_mask) == 0 && p > static_cast<const void *>(h->ms);
}

inline void *pop(Bin &b)
{
    void *p = b.head;
    b.head = reinterpret_cast<void *>(words(p)[0]);
    words(p)[1] = 0;  // handed out: its next free must not look cached
    --b.count;
    return p;
}

// Dekker's hand-shake: the owner says it is inside, then looks for a
// drainer; a drainer says it drains, then waits for the owner to be out.
// Each side's store must be seen before its load; the drainer's process-wide
// barrier orders the owner's pair too, which then costs no fence.
inline void owner_fence(const H *h)
{
    if (h->asymmetric)
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

inline void drainer_fence(const H *h)
{
    if (h->asymmetric)
        platform::process_memory_barrier();
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

// False when the owner is inside already: it faulted while it worked on its
// bins, and the crash path allocates on the same thread. The heap's own path
// serves it then.
inline bool enter_own(const H *h, ThreadCache *c)
{
    if (c->inside.load(std::memory_order_relaxed))
        return false;
    for (;;) {
        c->inside.store(true, std::memory_order_relaxed);
        owner_fence(h);
        // Acquire: the bins as a drainer left them are seen whole.
        if (!c->draining.load(std::memory_order_acquire))
            return true;
        c->inside.store(false, std::memory_order_release);
        while (c->draining.load(std::memory_order_relaxed))
            std::this_thread::yield();
    }
}

inline void leave(ThreadCache *c) { c->inside.store(false, std::memory_order_release); }

// The largest class whose smallest chunk this one covers: a request of that
// class fits, and gets little more than it asked for.
inline unsigned class_of_chunk(const H *h, size_t chunk)
{
    unsigned k = class_of_request(std::min(chunk - MSPACE_CHUNK_OVERHEAD, HEAP_CACHE_LARGEST_REQUEST));
    while (h->chunk[k] > chunk)
        --k;  // classes are coarse above the fine range: step down until one fits
    return k;
}

// Frees count blocks of a bin to the mspace. The heap's lock is held.
void free_blocks(H *h, Bin &b, uint32_t count)
{
    while (count-- > 0 && b.head)
        mspace_free(h->ms, pop(b));
}

bool empty_bins(H *h, ThreadCache *c)
{
    bool any = false;
    for (Bin &b : c->bins) {
        any = any || b.head;
        free_blocks(h, b, b.count);
    }
    return any;
}

// ---- a thread's caches --------------------------------------------------------

ThreadCache *attach(H *h, ThreadEntry &entry)
{
    if (own.state == THREAD_ENDED)
        return nullptr;  // its end has been handled: no cache would be given back
    if (own.state == THREAD_FRESH) {
        thread_end.armed = true;
        own.state = THREAD_LIVE;
    }
    void *memory = std::aligned_alloc(alignof(ThreadCache), sizeof(ThreadCache));
    if (!memory)
        return nullptr;
    ThreadCache *c = new (memory) ThreadCache();
    {
        std::lock_guard<std::mutex> guard(h->threads_lock);
        restart(h, c);
        c->next = h->threads;
        if (h->threads)
            h->threads->prev = c;
        h->threads = c;
    }
    entry = ThreadEntry{h->serial, c};
    return c;
}

inline ThreadCache *own_cache(H *h)
{
    ThreadEntry &entry = own.entries[h->slot];
    return entry.serial == h->serial ? entry.cache : attach(h, entry);
}

void unlink(H *h, ThreadCache *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else
        h->threads = c->next;
    if (c->next)
        c->next->prev = c->prev;
}

void free_cache(ThreadCache *c)
{
    c->~ThreadCache();
    std::free(c);
}

// A thread ends: its counts and blocks go to each heap still there.
void release_thread_caches()
{
    own.state = THREAD_ENDED;
    for (unsigned i = 0; i < MAX_CACHED_HEAPS; ++i) {
        ThreadEntry &entry = own.entries[i];
        if (!entry.cache)
            continue;
        std::lock_guard<std::mutex> table(slots_lock);
        if (slots[i].serial == entry.serial) {
            H *h = slots[i].heap;
            ScopedCriticalSection guard(*h->lock);
            give_counts(h, entry.cache);
            empty_bins(h, entry.cache);
            {
                std::lock_guard<std::mutex> threads(h->threads_lock);
                unlink(h, entry.cache);
            }
            free_cache(entry.cache);
        }
        entry = ThreadEntry{};
    }
}

// ---- the slow paths ---------------------------------------------------------------

// An empty bin is refilled with half its capacity. Null when the mspace
// could not give them all: the heap's own path then reports what a limit
// refused (the blocks that came stay in the bin).
void *refill(H *h, ThreadCache *c, unsigned k)
{
    ScopedCriticalSection guard(*h->lock);
    give_counts(h, c);
    size_t request = h->chunk[k] - MSPACE_CHUNK_OVERHEAD;
    uint32_t want = std::max<uint32_t>(h->capacity[k] / 2, 1);
    void *first = mspace_allocate(h->ms, request);
    if (!first)
        return nullptr;
    Bin &b = c->bins[k];
    bool short_of_memory = false;
    for (uint32_t n = 1; n < want; ++n) {
        void *q = mspace_allocate(h->ms, request);
        if (!q) {
            short_of_memory = true;
            break;
        }
        push(h, b, q);
    }
    if (short_of_memory)
        push(h, b, first);
    return short_of_memory ? nullptr : first;
}

// A full bin gives half its blocks back to the mspace before it takes p.
void flush(H *h, ThreadCache *c, unsigned k, void *p)
{
    ScopedCriticalSection guard(*h->lock);
    give_counts(h, c);
    Bin &b = c->bins[k];
    free_blocks(h, b, b.count / 2);
    push(h, b, p);
}

uint64_t mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

} // namespace

// ---- public operations ---------------------------------------------------------

heap_cache heap_cache_create(mspace ms, CriticalSection &lock)
{
    void *memory = std::aligned_alloc(alignof(H), (sizeof(H) + alignof(H) - 1) / alignof(H) * alignof(H));
    if (!memory)
        return nullptr;
    H *h = new (memory) H();
    h->ms = ms;
    h->lock = &lock;
    h->asymmetric = platform::enable_process_memory_barrier();
    size_t align_mask = h->align_mask = mspace_alignment(ms) - 1;
    auto chunk_for = [&](size_t request) { return (request + MSPACE_CHUNK_OVERHEAD + align_mask) & ~align_mask; };
    for (unsigned k = 0; k < CLASS_COUNT; ++k) {
        h->chunk[k] = chunk_for(class_request(k));
        h->capacity[k] = static_cast<uint32_t>(std::clamp<size_t>(BIN_BYTES / h->chunk[k], MIN_BIN_BLOCKS, MAX_BIN_BLOCKS));
    }
    h->cached_limit = chunk_for(class_request(CLASS_COUNT));

    std::lock_guard<std::mutex> table(slots_lock);
    for (unsigned i = 0; i < MAX_CACHED_HEAPS; ++i) {
        if (slots[i].heap)
            continue;
        h->slot = i;
        h->serial = ++last_serial;
        h->cookie = mix(h->serial ^ reinterpret_cast<uintptr_t>(h));
        slots[i] = Slot{h->serial, h};
        return h;
    }
    h->~H();
    std::free(h);
    return nullptr;
}

void heap_cache_destroy(heap_cache h)
{
    {
        std::lock_guard<std::mutex> table(slots_lock);
        slots[h->slot] = Slot{};
    }
    while (ThreadCache *c = h->threads) {
        unlink(h, c);
        free_cache(c);
    }
    h->~H();
    std::free(h);
}

void *heap_cache_allocate(heap_cache h, size_t n)
{
    if (n > HEAP_CACHE_LARGEST_REQUEST)
        return nullptr;
    ThreadCache *c = own_cache(h);
    if (!c)
        return nullptr;
    unsigned k = class_of_request(n);
    if (!enter_own(h, c))
        return nullptr;
    Bin &b = c->bins[k];
    void *p = b.head ? pop(b) : nullptr;
    __builtin_prefetch(b.head, 1);  // the next pop of this class reads its link: fetch it while the caller works
    leave(c);
    if (!p && !(p = refill(h, c, k)))
        return nullptr;
    count_chunk(c, mspace_chunk_size(p), true);
    return p;
}

bool heap_cache_deallocate(heap_cache h, void *p)
{
    // The head word is read without the heap's lock (atomically, as the
    // mspace writes it): while the block is in use its neighbours change only
    // its in-use bits, never its size. The mspace's own checks of the block
    // run when it goes back there; a pointer that is not even a plausible
    // block goes there at once.
    size_t chunk = mspace_chunk_size(p);
    if (chunk == 0 || chunk >= h->cached_limit || !plausible(h, p))
        return false;
    if (is_cached(h, p))
        mspace_invalid_pointer(h->ms, p);
    ThreadCache *c = own_cache(h);
    if (!c || !enter_own(h, c))
        return false;
    unsigned k = class_of_chunk(h, chunk);
    Bin &b = c->bins[k];
    bool room = b.count < h->capacity[k];
    if (room)
        push(h, b, p);
    leave(c);
    count_chunk(c, chunk, false);
    if (!room)
        flush(h, c, k, p);
    return true;
}

void heap_cache_check_not_cached(heap_cache h, const void *p)
{
    if (mspace_chunk_size(p) != 0 && is_cached(h, p))
        mspace_invalid_pointer(h->ms, p);
}

void heap_cache_count(heap_cache h, size_t bytes, size_t footprint, bool allocated)
{
    std::lock_guard<std::mutex> guard(h->threads_lock);
    ThreadEntry &entry = own.entries[h->slot];
    ThreadCache *c = entry.serial == h->serial ? entry.cache : nullptr;
    if (c)
        settle(h, c);
    if (allocated) {
        add(h->base[BLOCKS], 1);
        add(h->base[BYTES], bytes);
        add(h->base[FOOTPRINT], footprint);
        add(h->base[ALLOCATIONS], 1);
        for (unsigned i = 0; i < LIVE_COUNTS; ++i)
            raise(h->peak[i], get(h->base[i]));
    } else {
        add(h->base[BLOCKS], size_t(0) - 1);
        add(h->base[BYTES], size_t(0) - bytes);
        add(h->base[FOOTPRINT], size_t(0) - footprint);
    }
    if (c)
        restart(h, c);
}

bool heap_cache_drain(heap_cache h)
{
    bool any = false;
    std::lock_guard<std::mutex> guard(h->threads_lock);
    ThreadEntry &entry = own.entries[h->slot];
    ThreadCache *mine = entry.serial == h->serial ? entry.cache : nullptr;
    // The crash path of a fault inside this thread's own bins leaves them.
    auto skipped = [&](ThreadCache *c) { return c == mine && c->inside.load(std::memory_order_relaxed); };
    for (ThreadCache *c = h->threads; c; c = c->next)
        if (!skipped(c))
            c->draining.store(true, std::memory_order_relaxed);
    drainer_fence(h);  // one barrier for all the caches
    for (ThreadCache *c = h->threads; c; c = c->next) {
        if (!c->draining.load(std::memory_order_relaxed))
            continue;
        while (c->inside.load(std::memory_order_acquire))
            std::this_thread::yield();
        any = empty_bins(h, c) || any;
        c->draining.store(false, std::memory_order_release);
    }
    return any;
}

size_t heap_cache_statistic(heap_cache h, HeapStatistic which)
{
    unsigned i = static_cast<unsigned>(which);
    std::lock_guard<std::mutex> guard(h->threads_lock);
    if (which >= HeapStatistic::PEAK_COUNT) {
        i -= static_cast<unsigned>(HeapStatistic::PEAK_COUNT);
        std::atomic<size_t> peak{get(h->peak[i])};
        for (ThreadCache *c = h->threads; c; c = c->next)
            raise(peak, get(c->start[i]) + get(c->high[i]));
        return get(peak);
    }
    size_t sum = get(h->base[i]);
    for (ThreadCache *c = h->threads; c; c = c->next)
        sum += get(c->delta[i]);
    // Threads working at the same moment may make a sum briefly negative.
    return signed_value(sum) < 0 ? 0 : sum;
}

} // namespace vko

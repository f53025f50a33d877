#include "veskox/memory/mspace.h"

#include "veskox/memory/heaplog.h"
#include "platform/virtualmemory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The contract, for whoever changes this file:
// - An mspace lives at the start of the memory its heap gives it and touches
//   no byte the heap's morecore callback has not handed over. It is not
//   thread-safe: the heap's lock serialises every call; the one exception is
//   the head word of a block in use, read without the lock (see store_head).
// - A block costs its bytes plus one size_t head word, rounded up to the
//   alignment and never below a minimum chunk; the user pointer is aligned.
// - A request is served by the first that fits of: an exact small bin or the
//   one above it, the designated victim (the rest of the last split), the
//   best-fitting tree chunk, the top, and only then new memory from the heap.
// - A freed chunk merges with its free neighbours at once: no two free chunks
//   ever touch, so a neighbour found free is always in a bin, the dv or top.
// - A pointer that is not a chunk in use, and free-list links that leave the
//   memory obtained, end the process with a report: a heap found corrupted
//   never goes on handing out memory.
// - With debug fill every free byte holds MSPACE_FREE_FILL and is checked when
//   it is handed out again, so a write after free is reported where it shows.
//
// Chunks carry a head word with the chunk size, bit 0 set when the previous
// chunk is in use and bit 1 when this one is; a free chunk repeats its size in
// the first word of the next chunk (that chunk's prev_foot). The user area of
// a chunk in use runs from chunk + 16 to the next chunk's head word, so the
// per-block cost is one size_t.

namespace vko {

namespace {

constexpr size_t SIZE_T_SIZE = sizeof(size_t);
constexpr size_t SIZE_T_BITSIZE = sizeof(size_t) * 8;
constexpr size_t MAX_SIZE_T = ~size_t(0);
constexpr size_t HALF_MAX_SIZE_T = MAX_SIZE_T / 2 + 1;

constexpr size_t PINUSE_BIT = 1;
constexpr size_t CINUSE_BIT = 2;
constexpr size_t INUSE_BITS = PINUSE_BIT | CINUSE_BIT;
constexpr size_t FENCEPOST_HEAD = INUSE_BITS | SIZE_T_SIZE;

constexpr unsigned NSMALLBINS = 32;
constexpr unsigned NTREEBINS = 32;
constexpr unsigned SMALLBIN_SHIFT = 3;
constexpr unsigned TREEBIN_SHIFT = 8;
constexpr size_t MIN_LARGE_SIZE = size_t(1) << TREEBIN_SHIFT;
constexpr size_t MAX_SMALL_SIZE = MIN_LARGE_SIZE - 1;

constexpr uint32_t USE_NONCONTIGUOUS_BIT = 4;
constexpr uint32_t DEBUG_FILL_BIT = 0x10;
constexpr uint32_t EXTERN_BIT = 8;

constexpr size_t MSPACE_MAGIC = 0x58585858;
constexpr size_t TRIM_THRESHOLD = 0x200000;

// The morecore failure value, compared as a char pointer.
inline char *cmfail() { return static_cast<char *>(mspace_morecore_failure()); }

struct Chunk {
    size_t prev_foot;
    size_t head;
    Chunk *fd;
    Chunk *bk;
};

struct TreeChunk {
    size_t prev_foot;
    size_t head;
    TreeChunk *fd;
    TreeChunk *bk;
    TreeChunk *child[2];
    TreeChunk *parent;
    uint32_t index;
};

// Link words of a binned chunk, reset to the fill when it leaves its bin.
constexpr size_t SMALL_LINK_BYTES = 2 * sizeof(void *);
constexpr size_t TREE_LINK_BYTES = sizeof(TreeChunk) - 2 * SIZE_T_SIZE;

struct Segment {
    char *base;
    size_t size;
    Segment *next;
    uint32_t flags;
};

struct Params {
    size_t page_size;
    size_t granularity;
};

bool is_power_of_two(size_t x)
{
    return x != 0 && (x & (x - 1)) == 0;
}

const Params &params()
{
    static const Params p = [] {
        Params q{platform::page_size(), platform::allocation_granularity()};
        if (!is_power_of_two(q.page_size) || !is_power_of_two(q.granularity)) {
            std::fputs("mspace: page size or allocation granularity is not a power of two\n", stderr);
            std::abort();
        }
        return q;
    }();
    return p;
}

} // namespace

struct MSpaceState {
    uint32_t smallmap;
    uint32_t treemap;
    size_t dvsize;
    size_t topsize;
    char *least_addr;
    Chunk *dv;
    Chunk *top;
    size_t trim_check;
    size_t magic;
    Chunk *smallbins[(NSMALLBINS + 1) * 2];
    TreeChunk *treebins[NTREEBINS];
    size_t footprint;
    size_t max_footprint;
    uint32_t mflags;
    size_t alignment;
    MSpaceMoreCore morecore;
    void *user_data;
    Segment seg;
    // Derived from the alignment once, at creation.
    size_t align_mask;
    size_t min_chunk_size;
    size_t min_request;
    size_t small_request_limit;  // requests below this are small
    size_t max_request;
    size_t top_foot_size;
};

namespace {

using M = MSpaceState;

// ---- chunk arithmetic ----------------------------------------------------

inline void *chunk2mem(const void *p) { return const_cast<char *>(static_cast<const char *>(p)) + 2 * SIZE_T_SIZE; }
inline Chunk *mem2chunk(const void *mem)
{
    return reinterpret_cast<Chunk *>(const_cast<char *>(static_cast<const char *>(mem)) - 2 * SIZE_T_SIZE);
}
inline Chunk *chunk_plus_offset(const void *p, size_t s)
{
    return reinterpret_cast<Chunk *>(const_cast<char *>(static_cast<const char *>(p)) + s);
}
inline Chunk *chunk_minus_offset(const void *p, size_t s)
{
    return reinterpret_cast<Chunk *>(const_cast<char *>(static_cast<const char *>(p)) - s);
}

inline bool cinuse(const Chunk *p) { return (p->head & CINUSE_BIT) != 0; }
inline bool pinuse(const Chunk *p) { return (p->head & PINUSE_BIT) != 0; }
inline size_t chunksize(const Chunk *p) { return p->head & ~INUSE_BITS; }
inline size_t chunksize(const TreeChunk *p) { return p->head & ~INUSE_BITS; }
// The head word of a block in use is read without the heap's lock (the
// per-thread caches and allocation sizes, through mspace_chunk_size) while
// the allocation or free of the chunk below it changes that word's bit for
// it under the lock. That change is a relaxed atomic store, as the read is;
// the lock orders every other access. The writers are serialised by the
// lock, so a load and a store do, with no locked instruction.
inline void store_head(Chunk *p, size_t head) { __atomic_store_n(&p->head, head, __ATOMIC_RELAXED); }
inline void clear_pinuse(Chunk *p) { store_head(p, p->head & ~PINUSE_BIT); }
inline void set_pinuse(Chunk *p) { store_head(p, p->head | PINUSE_BIT); }
inline Chunk *next_chunk(const Chunk *p) { return chunk_plus_offset(p, p->head & ~INUSE_BITS); }

inline void set_foot(Chunk *p, size_t s) { chunk_plus_offset(p, s)->prev_foot = s; }
inline void set_size_and_pinuse_of_free_chunk(Chunk *p, size_t s)
{
    p->head = s | PINUSE_BIT;
    set_foot(p, s);
}
inline void set_free_with_pinuse(Chunk *p, size_t s, Chunk *n)
{
    clear_pinuse(n);
    set_size_and_pinuse_of_free_chunk(p, s);
}
inline void set_inuse(Chunk *p, size_t s)
{
    p->head = (p->head & PINUSE_BIT) | s | CINUSE_BIT;
    set_pinuse(chunk_plus_offset(p, s));
}
inline void set_inuse_and_pinuse(Chunk *p, size_t s)
{
    p->head = s | PINUSE_BIT | CINUSE_BIT;
    set_pinuse(chunk_plus_offset(p, s));
}
inline void set_size_and_pinuse_of_inuse_chunk(Chunk *p, size_t s) { p->head = s | PINUSE_BIT | CINUSE_BIT; }

inline size_t align_offset(const M *m, const void *a)
{
    size_t x = reinterpret_cast<size_t>(a) & m->align_mask;
    return x == 0 ? 0 : (m->alignment - x) & m->align_mask;
}
inline Chunk *align_as_chunk(const M *m, char *a) { return reinterpret_cast<Chunk *>(a + align_offset(m, chunk2mem(a))); }
inline size_t pad_request(const M *m, size_t n) { return (n + MSPACE_CHUNK_OVERHEAD + m->align_mask) & ~m->align_mask; }
inline size_t request2size(const M *m, size_t n) { return n < m->min_request ? m->min_chunk_size : pad_request(m, n); }

inline size_t page_align(size_t s) { return (s + params().page_size - 1) & ~(params().page_size - 1); }
inline size_t granularity_align(size_t s) { return (s + params().granularity - 1) & ~(params().granularity - 1); }
inline bool is_page_aligned(const void *p) { return (reinterpret_cast<size_t>(p) & (params().page_size - 1)) == 0; }

inline bool ok_address(const M *m, const void *a) { return static_cast<const char *>(a) >= m->least_addr; }
inline bool ok_next(const void *p, const void *n) { return p < n; }
// A chunk is never larger than all the memory obtained: a head that the debug
// fill or a stray write made huge is refused before it is added to p.
inline bool ok_size(const M *m, size_t size) { return size != 0 && size <= m->footprint; }
inline bool is_debug(const M *m) { return (m->mflags & DEBUG_FILL_BIT) != 0; }
inline bool use_noncontiguous(const M *m) { return (m->mflags & USE_NONCONTIGUOUS_BIT) != 0; }
inline bool is_initialized(const M *m) { return m->top != nullptr; }

// ---- bins ----------------------------------------------------------------

inline bool is_small(size_t s) { return (s >> SMALLBIN_SHIFT) < NSMALLBINS; }
inline unsigned small_index(size_t s) { return static_cast<unsigned>(s >> SMALLBIN_SHIFT); }
inline size_t small_index2size(unsigned i) { return size_t(i) << SMALLBIN_SHIFT; }
inline Chunk *smallbin_at(M *m, unsigned i) { return reinterpret_cast<Chunk *>(&m->smallbins[i << 1]); }
inline TreeChunk **treebin_at(M *m, unsigned i) { return &m->treebins[i]; }

inline uint32_t idx2bit(unsigned i) { return uint32_t(1) << i; }
inline void mark_smallmap(M *m, unsigned i) { m->smallmap |= idx2bit(i); }
inline void clear_smallmap(M *m, unsigned i) { m->smallmap &= ~idx2bit(i); }
inline bool smallmap_is_marked(const M *m, unsigned i) { return (m->smallmap & idx2bit(i)) != 0; }
inline void mark_treemap(M *m, unsigned i) { m->treemap |= idx2bit(i); }
inline void clear_treemap(M *m, unsigned i) { m->treemap &= ~idx2bit(i); }
inline bool treemap_is_marked(const M *m, unsigned i) { return (m->treemap & idx2bit(i)) != 0; }
inline uint32_t least_bit(uint32_t x) { return x & (0u - x); }
inline uint32_t left_bits(uint32_t x) { return (x << 1) | (0u - (x << 1)); }
inline unsigned bit2idx(uint32_t x) { return static_cast<unsigned>(__builtin_ctz(x)); }

inline unsigned compute_tree_index(size_t s)
{
    size_t x = s >> TREEBIN_SHIFT;
    if (x == 0)
        return 0;
    if (x > 0xFFFF)
        return NTREEBINS - 1;
    unsigned k = 31u - static_cast<unsigned>(__builtin_clz(static_cast<unsigned>(x)));
    return (k << 1) + static_cast<unsigned>((s >> (k + (TREEBIN_SHIFT - 1))) & 1);
}
inline unsigned leftshift_for_tree_index(unsigned i)
{
    return i == NTREEBINS - 1 ? 0 : static_cast<unsigned>((SIZE_T_BITSIZE - 1) - ((i >> 1) + TREEBIN_SHIFT - 2));
}
inline TreeChunk *leftmost_child(const TreeChunk *t) { return t->child[0] ? t->child[0] : t->child[1]; }

[[noreturn]] void corruption_error(const M *m)
{
    char text[128];
    std::snprintf(text, sizeof(text), "mspace 0x%016zX: corrupted free lists, aborting\n", reinterpret_cast<size_t>(m));
    heap_fatal(text);
}

[[noreturn]] void usage_error(const M *m, const void *p)
{
    char text[160];
    std::snprintf(text, sizeof(text), "mspace 0x%016zX: invalid pointer 0x%016zX freed or resized, aborting\n",
                  reinterpret_cast<size_t>(m), reinterpret_cast<size_t>(p));
    heap_fatal(text);
}

// ---- debug fill ----------------------------------------------------------

inline void fill_free(void *p, size_t n) { std::memset(p, MSPACE_FREE_FILL, n); }

// A binned chunk's link words become plain free memory again.
inline void reset_links(const M *m, Chunk *p, size_t size)
{
    if (is_debug(m))
        fill_free(reinterpret_cast<char *>(p) + 2 * SIZE_T_SIZE, is_small(size) ? SMALL_LINK_BYTES : TREE_LINK_BYTES);
}

// Leaving a bin to be handed out: its links and its footer lie in what the
// caller gets.
inline void reset_for_use(const M *m, Chunk *p, size_t size)
{
    if (is_debug(m)) {
        reset_links(m, p, size);
        fill_free(&chunk_plus_offset(p, size)->prev_foot, SIZE_T_SIZE);
    }
}

inline void reset_word(const M *m, size_t *word)
{
    if (is_debug(m))
        fill_free(word, SIZE_T_SIZE);
}

// ---- small and tree bin operations -----------------------------------------

void insert_small_chunk(M *m, Chunk *p, size_t s)
{
    unsigned i = small_index(s);
    Chunk *b = smallbin_at(m, i);
    Chunk *f = b;
    if (!smallmap_is_marked(m, i))
        mark_smallmap(m, i);
    else if (ok_address(m, b->fd))
        f = b->fd;
    else
        corruption_error(m);
    b->fd = p;
    f->bk = p;
    p->fd = f;
    p->bk = b;
}

void unlink_small_chunk(M *m, Chunk *p, size_t s)
{
    Chunk *f = p->fd;
    Chunk *b = p->bk;
    unsigned i = small_index(s);
    if (f == b)
        clear_smallmap(m, i);  // it was the bin's only chunk
    else if ((f == smallbin_at(m, i) || ok_address(m, f)) && (b == smallbin_at(m, i) || ok_address(m, b))) {
        f->bk = b;
        b->fd = f;
    } else
        corruption_error(m);
}

void unlink_first_small_chunk(M *m, Chunk *b, Chunk *p, unsigned i)
{
    Chunk *f = p->fd;
    if (b == f)
        clear_smallmap(m, i);
    else if (ok_address(m, f)) {
        b->fd = f;
        f->bk = b;
    } else
        corruption_error(m);
}

void insert_large_chunk(M *m, TreeChunk *x, size_t s)
{
    unsigned i = compute_tree_index(s);
    TreeChunk **h = treebin_at(m, i);
    x->index = i;
    x->child[0] = x->child[1] = nullptr;
    if (!treemap_is_marked(m, i)) {
        mark_treemap(m, i);
        *h = x;
        x->parent = reinterpret_cast<TreeChunk *>(h);  // a root's parent is its bin, so unlink can tell it is one
        x->fd = x->bk = x;
        return;
    }
    TreeChunk *t = *h;
    size_t k = s << leftshift_for_tree_index(i);  // the size's bits below the bin's, highest first
    for (;;) {
        if (chunksize(t) != s) {
            TreeChunk **c = &t->child[(k >> (SIZE_T_BITSIZE - 1)) & 1];  // a trie: the next size bit picks the side
            k <<= 1;
            if (*c)
                t = *c;
            else if (ok_address(m, c)) {
                *c = x;
                x->parent = t;
                x->fd = x->bk = x;
                return;
            } else
                corruption_error(m);
        } else {
            TreeChunk *f = t->fd;
            if (ok_address(m, t) && ok_address(m, f)) {
                t->fd = f->bk = x;
                x->fd = f;
                x->bk = t;
                x->parent = nullptr;  // only the first chunk of a size sits in the tree; the rest hang on its list
                return;
            }
            corruption_error(m);
        }
    }
}

void unlink_large_chunk(M *m, TreeChunk *x)
{
    TreeChunk *xp = x->parent;
    TreeChunk *r;
    if (x->bk != x) {  // others of its size: one of them takes its place, the tree is untouched
        TreeChunk *f = x->fd;
        r = x->bk;
        if (!ok_address(m, f))
            corruption_error(m);
        f->bk = r;
        r->fd = f;
    } else {
        TreeChunk **rp;
        if ((r = *(rp = &x->child[1])) != nullptr || (r = *(rp = &x->child[0])) != nullptr) {
            // Any leaf below may replace it: every size under a node shares
            // the node's bit prefix, so the trie stays ordered.
            TreeChunk **cp;
            while (*(cp = &r->child[1]) != nullptr || *(cp = &r->child[0]) != nullptr)
                r = *(rp = cp);
            if (!ok_address(m, rp))
                corruption_error(m);
            *rp = nullptr;
        }
    }
    if (xp) {  // a chunk on a size list (no parent) was never linked into the tree
        TreeChunk **h = treebin_at(m, x->index);
        if (x == *h) {
            if ((*h = r) == nullptr)
                clear_treemap(m, x->index);  // the bin is empty: searches skip it by the map alone
        } else if (ok_address(m, xp)) {
            if (xp->child[0] == x)
                xp->child[0] = r;
            else
                xp->child[1] = r;
        } else
            corruption_error(m);
        if (r) {
            if (!ok_address(m, r))
                corruption_error(m);
            r->parent = xp;
            if (TreeChunk *c0 = x->child[0]) {
                if (!ok_address(m, c0))
                    corruption_error(m);
                r->child[0] = c0;
                c0->parent = r;
            }
            if (TreeChunk *c1 = x->child[1]) {
                if (!ok_address(m, c1))
                    corruption_error(m);
                r->child[1] = c1;
                c1->parent = r;
            }
        }
    }
}

inline void insert_chunk(M *m, Chunk *p, size_t s)
{
    if (is_small(s))
        insert_small_chunk(m, p, s);
    else
        insert_large_chunk(m, reinterpret_cast<TreeChunk *>(p), s);
}

inline void unlink_chunk(M *m, Chunk *p, size_t s)
{
    if (is_small(s))
        unlink_small_chunk(m, p, s);
    else
        unlink_large_chunk(m, reinterpret_cast<TreeChunk *>(p));
}

// The designated victim is the last split remainder, used first for the
// next small request that fits.
void replace_dv(M *m, Chunk *p, size_t s)
{
    if (m->dvsize != 0)
        insert_chunk(m, m->dv, m->dvsize);
    m->dvsize = s;
    m->dv = p;
}

// ---- top and segments ------------------------------------------------------

void init_top(M *m, Chunk *p, size_t psize)
{
    size_t offset = align_offset(m, chunk2mem(p));
    p = chunk_plus_offset(p, offset);
    psize -= offset;
    m->top = p;
    m->topsize = psize;
    p->head = psize | PINUSE_BIT;
    // The fake trailing chunk holds the top foot: segment record room.
    chunk_plus_offset(p, psize)->head = m->top_foot_size;
    m->trim_check = TRIM_THRESHOLD;
}

void init_bins(M *m)
{
    for (unsigned i = 0; i < NSMALLBINS; ++i) {
        Chunk *bin = smallbin_at(m, i);
        bin->fd = bin->bk = bin;
    }
}

Segment *segment_holding(M *m, const char *addr)
{
    for (Segment *sp = &m->seg; sp; sp = sp->next)
        if (addr >= sp->base && addr < sp->base + sp->size)
            return sp;
    return nullptr;
}

bool segment_holds(const Segment *sp, const void *a)
{
    const char *c = static_cast<const char *>(a);
    return c >= sp->base && c < sp->base + sp->size;
}

// Memory just below an existing segment: the new chunk comes first, the rest
// joins whatever starts the old segment.
void *prepend_alloc(M *m, char *newbase, char *oldbase, size_t nb)
{
    Chunk *p = align_as_chunk(m, newbase);
    Chunk *oldfirst = align_as_chunk(m, oldbase);
    size_t psize = static_cast<size_t>(reinterpret_cast<char *>(oldfirst) - reinterpret_cast<char *>(p));
    Chunk *q = chunk_plus_offset(p, nb);
    size_t qsize = psize - nb;
    set_size_and_pinuse_of_inuse_chunk(p, nb);

    if (oldfirst == m->top) {
        reset_word(m, &oldfirst->head);
        size_t tsize = m->topsize += qsize;
        m->top = q;
        q->head = tsize | PINUSE_BIT;
    } else if (oldfirst == m->dv) {
        reset_word(m, &oldfirst->head);
        size_t dsize = m->dvsize += qsize;
        m->dv = q;
        set_size_and_pinuse_of_free_chunk(q, dsize);
    } else {
        if (!cinuse(oldfirst)) {
            size_t nsize = chunksize(oldfirst);
            unlink_chunk(m, oldfirst, nsize);
            reset_links(m, oldfirst, nsize);
            reset_word(m, &oldfirst->head);
            oldfirst = chunk_plus_offset(oldfirst, nsize);
            qsize += nsize;
        }
        set_free_with_pinuse(q, qsize, oldfirst);
        insert_chunk(m, q, qsize);
    }
    return chunk2mem(p);
}

// Memory that joins no segment: the old top is closed with a segment record
// and fenceposts, the new memory becomes the top.
void add_segment(M *m, char *tbase, size_t tsize)
{
    char *old_top = reinterpret_cast<char *>(m->top);
    Segment *oldsp = segment_holding(m, old_top);
    char *old_end = oldsp->base + oldsp->size;
    size_t ssize = pad_request(m, sizeof(Segment));
    char *rawsp = old_end - (ssize + 4 * SIZE_T_SIZE + m->align_mask);
    size_t offset = align_offset(m, chunk2mem(rawsp));
    char *asp = rawsp + offset;
    char *csp = asp < old_top + m->min_chunk_size ? old_top : asp;
    Chunk *sp = reinterpret_cast<Chunk *>(csp);
    Segment *ss = static_cast<Segment *>(chunk2mem(sp));
    Chunk *tnext = chunk_plus_offset(sp, ssize);
    Chunk *p = tnext;

    init_top(m, reinterpret_cast<Chunk *>(tbase), tsize - m->top_foot_size);

    set_size_and_pinuse_of_inuse_chunk(sp, ssize);
    *ss = m->seg;
    m->seg.base = tbase;
    m->seg.size = tsize;
    m->seg.flags = 0;
    m->seg.next = ss;

    for (;;) {
        Chunk *nextp = chunk_plus_offset(p, SIZE_T_SIZE);
        p->head = FENCEPOST_HEAD;
        if (reinterpret_cast<char *>(&nextp->head) < old_end)
            p = nextp;
        else
            break;
    }

    if (csp != old_top) {
        Chunk *q = reinterpret_cast<Chunk *>(old_top);
        size_t psize = static_cast<size_t>(csp - old_top);
        Chunk *tn = chunk_plus_offset(q, psize);
        set_free_with_pinuse(q, psize, tn);
        insert_chunk(m, q, psize);
    }
}

// The front of the top becomes the chunk handed out.
void *split_top(M *m, size_t nb)
{
    size_t rsize = m->topsize -= nb;
    Chunk *p = m->top;
    Chunk *r = m->top = chunk_plus_offset(p, nb);
    r->head = rsize | PINUSE_BIT;
    set_size_and_pinuse_of_inuse_chunk(p, nb);
    return chunk2mem(p);
}

inline void *call_morecore(M *m, ptrdiff_t increment)
{
    return m->morecore(increment, m->user_data);
}

// Asks the owning heap for more memory, contiguously while that works. Three
// tries, each only when the one before got nothing usable: grow the segment
// that holds the top in place; take what the heap gave at another address as
// it stands; or, once the heap has shown it cannot grow contiguously, ask for
// a whole new region each time. New memory then grows the top, goes in front
// of a segment it ends at, or becomes a segment of its own.
void *sys_alloc(M *m, size_t nb)
{
    char *tbase = cmfail();
    size_t tsize = 0;
    const size_t need = nb + m->top_foot_size + 1;  // room for the top foot after the chunk

    if (!use_noncontiguous(m)) {
        char *br = cmfail();
        Segment *ss = m->top ? segment_holding(m, reinterpret_cast<char *>(m->top)) : nullptr;
        size_t asize = 0;
        if (ss == nullptr || (ss->flags & EXTERN_BIT) != 0) {
            char *base = static_cast<char *>(call_morecore(m, 0));
            if (base != cmfail()) {
                asize = granularity_align(need);
                if (!is_page_aligned(base))
                    asize += page_align(reinterpret_cast<size_t>(base)) - reinterpret_cast<size_t>(base);
                if (asize < HALF_MAX_SIZE_T &&
                    (br = static_cast<char *>(call_morecore(m, static_cast<ptrdiff_t>(asize)))) == base) {
                    tbase = base;
                    tsize = asize;
                }
            }
        } else {
            // The top's free bytes count towards the request: ask only for the rest.
            asize = granularity_align(nb - m->topsize + m->top_foot_size + 1);
            if (asize < HALF_MAX_SIZE_T &&
                (br = static_cast<char *>(call_morecore(m, static_cast<ptrdiff_t>(asize)))) == ss->base + ss->size) {
                tbase = br;
                tsize = asize;
            }
        }

        if (tbase == cmfail()) {
            // Memory came, but not where it was expected: use it as it is.
            if (br != cmfail() && asize < HALF_MAX_SIZE_T && asize < need) {
                size_t esize = granularity_align(need - asize);
                if (esize < HALF_MAX_SIZE_T) {
                    if (call_morecore(m, static_cast<ptrdiff_t>(esize)) != cmfail())
                        asize += esize;
                    else {
                        call_morecore(m, -static_cast<ptrdiff_t>(asize));
                        br = cmfail();
                    }
                }
            }
            if (br != cmfail()) {
                tbase = br;
                tsize = asize;
            } else
                m->mflags |= USE_NONCONTIGUOUS_BIT;  // never tried contiguously again
        }
    }

    if (tbase == cmfail()) {
        size_t asize = granularity_align(need);
        if (asize < HALF_MAX_SIZE_T) {
            char *br = static_cast<char *>(call_morecore(m, static_cast<ptrdiff_t>(asize)));
            char *end = static_cast<char *>(call_morecore(m, 0));
            if (br != cmfail() && end != cmfail() && br < end) {
                size_t ssize = static_cast<size_t>(end - br);
                if (ssize > nb + m->top_foot_size) {
                    tbase = br;
                    tsize = ssize;
                }
            }
        }
    }

    if (tbase == cmfail())
        return nullptr;

    if ((m->footprint += tsize) > m->max_footprint)
        m->max_footprint = m->footprint;

    Segment *sp = &m->seg;
    while (sp && tbase != sp->base + sp->size)
        sp = sp->next;
    if (sp && (sp->flags & EXTERN_BIT) == 0 && segment_holds(sp, m->top)) {
        // The top grows in place; its old trailing foot is now plain top.
        reset_word(m, &chunk_plus_offset(m->top, m->topsize)->head);
        sp->size += tsize;
        init_top(m, m->top, m->topsize + tsize);
    } else {
        if (tbase < m->least_addr)
            m->least_addr = tbase;
        sp = &m->seg;
        while (sp && sp->base != tbase + tsize)
            sp = sp->next;
        if (sp && (sp->flags & EXTERN_BIT) == 0) {  // ends where a segment begins
            char *oldbase = sp->base;
            sp->base = tbase;
            sp->size += tsize;
            return prepend_alloc(m, tbase, oldbase, nb);
        }
        add_segment(m, tbase, tsize);
    }

    if (nb < m->topsize)
        return split_top(m, nb);
    return nullptr;
}

// Gives whole granularity units at the end of the top back to the heap,
// keeping pad bytes and the top foot. Only the segment at the heap's current
// end can shrink: morecore gives bytes back from the end alone.
bool sys_trim(M *m, size_t pad)
{
    size_t released = 0;
    if (pad < m->max_request && is_initialized(m)) {
        pad += m->top_foot_size;
        if (m->topsize > pad) {
            size_t unit = params().granularity;
            // Whole units only, and one fewer than would fit: the top keeps
            // at least pad bytes.
            size_t extra = ((m->topsize - pad + (unit - 1)) / unit - 1) * unit;
            Segment *sp = segment_holding(m, reinterpret_cast<char *>(m->top));
            if (extra != 0 && (sp->flags & EXTERN_BIT) == 0) {
                if (extra >= HALF_MAX_SIZE_T)
                    extra = HALF_MAX_SIZE_T + 1 - unit;
                char *old_br = static_cast<char *>(call_morecore(m, 0));
                if (old_br == sp->base + sp->size) {  // the top's segment ends the heap's memory
                    char *rel_br = static_cast<char *>(call_morecore(m, -static_cast<ptrdiff_t>(extra)));
                    char *new_br = static_cast<char *>(call_morecore(m, 0));
                    if (rel_br != cmfail() && new_br != cmfail() && new_br < old_br)
                        released = static_cast<size_t>(old_br - new_br);
                }
            }
            if (released != 0) {
                sp->size -= released;
                m->footprint -= released;
                init_top(m, m->top, m->topsize - released);
            }
        }
        if (released == 0)
            m->trim_check = MAX_SIZE_T;  // nothing to give: no more tries on every free
    }
    return released != 0;
}

// ---- allocation ------------------------------------------------------------

// Hands out the best-fitting tree chunk v for a request of nb; a remainder
// worth keeping is binned, or for a small request becomes the dv.
void *take_tree_chunk(M *m, TreeChunk *v, size_t nb, size_t rsize, bool remainder_as_dv)
{
    Chunk *vc = reinterpret_cast<Chunk *>(v);
    Chunk *r = chunk_plus_offset(v, nb);
    if (!ok_address(m, v) || !ok_next(v, r))
        corruption_error(m);
    unlink_large_chunk(m, v);
    reset_for_use(m, vc, rsize + nb);
    if (rsize < m->min_chunk_size)
        set_inuse_and_pinuse(vc, rsize + nb);
    else {
        set_size_and_pinuse_of_inuse_chunk(vc, nb);
        set_size_and_pinuse_of_free_chunk(r, rsize);
        if (remainder_as_dv)
            replace_dv(m, r, rsize);
        else
            insert_chunk(m, r, rsize);
    }
    return chunk2mem(v);
}

void *tmalloc_large(M *m, size_t nb)
{
    TreeChunk *v = nullptr;
    size_t rsize = 0 - nb;  // as large as a remainder can be: any fit is better
    TreeChunk *t;
    unsigned idx = compute_tree_index(nb);

    if ((t = *treebin_at(m, idx)) != nullptr) {
        // Walk down the trie along the size's bits, remembering the
        // rightmost subtree that was not taken.
        size_t sizebits = nb << leftshift_for_tree_index(idx);
        TreeChunk *rst = nullptr;
        for (;;) {
            size_t trem = chunksize(t) - nb;
            if (trem < rsize) {
                v = t;
                if ((rsize = trem) == 0)
                    break;  // an exact fit: nothing can beat it
            }
            TreeChunk *rt = t->child[1];
            t = t->child[(sizebits >> (SIZE_T_BITSIZE - 1)) & 1];
            if (rt != nullptr && rt != t)
                rst = rt;
            if (t == nullptr) {
                t = rst;  // the smallest sizes above the request are all in there
                break;
            }
            sizebits <<= 1;
        }
    }
    if (t == nullptr && v == nullptr) {  // nothing in this bin fits: the next bin up holds only larger chunks
        uint32_t leftbits = left_bits(idx2bit(idx)) & m->treemap;
        if (leftbits != 0)
            t = *treebin_at(m, bit2idx(least_bit(leftbits)));
    }
    while (t != nullptr) {
        size_t trem = chunksize(t) - nb;
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
        t = leftmost_child(t);
    }

    // A tree chunk only when it wastes less than the dv would: the dv is
    // cheaper to split and keeps the recent remainder in use.
    if (v != nullptr && rsize < m->dvsize - nb)
        return take_tree_chunk(m, v, nb, rsize, false);
    return nullptr;
}

void *tmalloc_small(M *m, size_t nb)
{
    unsigned i = bit2idx(least_bit(m->treemap));  // the smallest tree bin: every chunk in it fits a small request
    TreeChunk *v, *t;
    v = t = *treebin_at(m, i);
    size_t rsize = chunksize(t) - nb;
    while ((t = leftmost_child(t)) != nullptr) {
        size_t trem = chunksize(t) - nb;
        if (trem < rsize) {
            rsize = trem;
            v = t;
        }
    }
    return take_tree_chunk(m, v, nb, rsize, true);
}

// The request's chunk size nb decides the path: small sizes look in their
// exact bin and the one above (no remainder worth keeping), then take a
// larger small bin and keep its rest as the dv, then the smallest tree chunk.
// Large sizes look for the best fit in the trees. Both then try the dv, then
// the top, then the heap.
void *internal_malloc(M *m, size_t bytes)
{
    size_t nb;
    if (bytes < m->small_request_limit) {
        nb = request2size(m, bytes);
        unsigned idx = small_index(nb);
        uint32_t smallbits = m->smallmap >> idx;

        if ((smallbits & 0x3u) != 0) {
            // An exact fit, or one bin up (no remainder worth keeping).
            idx += ~smallbits & 1;
            Chunk *b = smallbin_at(m, idx);
            Chunk *p = b->fd;
            unlink_first_small_chunk(m, b, p, idx);
            reset_for_use(m, p, small_index2size(idx));
            set_inuse_and_pinuse(p, small_index2size(idx));
            return chunk2mem(p);
        }
        if (nb > m->dvsize) {  // the dv, when it fits, beats a split of a larger bin
            if (smallbits != 0) {
                // The next non-empty small bin; its remainder becomes the dv.
                uint32_t leftbits = (smallbits << idx) & left_bits(idx2bit(idx));
                unsigned i = bit2idx(least_bit(leftbits));
                Chunk *b = smallbin_at(m, i);
                Chunk *p = b->fd;
                unlink_first_small_chunk(m, b, p, i);
                reset_for_use(m, p, small_index2size(i));
                size_t rsize = small_index2size(i) - nb;
                if (rsize < m->min_chunk_size)
                    set_inuse_and_pinuse(p, small_index2size(i));
                else {
                    set_size_and_pinuse_of_inuse_chunk(p, nb);
                    Chunk *r = chunk_plus_offset(p, nb);
                    set_size_and_pinuse_of_free_chunk(r, rsize);
                    replace_dv(m, r, rsize);
                }
                return chunk2mem(p);
            }
            if (m->treemap != 0)
                return tmalloc_small(m, nb);
        }
    } else if (bytes >= m->max_request)
        nb = MAX_SIZE_T;  // fails below, without asking the heap
    else {
        nb = pad_request(m, bytes);
        if (m->treemap != 0) {  // a tree fit wins only when it leaves less than the dv would
            if (void *mem = tmalloc_large(m, nb))
                return mem;
        }
    }

    if (nb <= m->dvsize) {
        size_t rsize = m->dvsize - nb;
        Chunk *p = m->dv;
        if (rsize >= m->min_chunk_size) {  // split: the rest stays the dv
            Chunk *r = m->dv = chunk_plus_offset(p, nb);
            m->dvsize = rsize;
            set_size_and_pinuse_of_free_chunk(r, rsize);
            set_size_and_pinuse_of_inuse_chunk(p, nb);
        } else {  // too little rest for a chunk: the whole dv goes
            size_t dvs = m->dvsize;
            m->dvsize = 0;
            m->dv = nullptr;
            reset_word(m, &chunk_plus_offset(p, dvs)->prev_foot);
            set_inuse_and_pinuse(p, dvs);
        }
        return chunk2mem(p);
    }
    if (nb < m->topsize)  // strictly less: the top is never used up
        return split_top(m, nb);
    if (nb == MAX_SIZE_T)
        return nullptr;
    return sys_alloc(m, nb);
}

// Checks the pointer first (a bad one ends the process), then merges the
// chunk with a free chunk before it and one after it. What the merge ends in
// decides where it goes: the top (trimmed past the threshold), the dv, or a
// bin.
void internal_free(M *m, void *mem)
{
    Chunk *p = mem2chunk(mem);
    if (!ok_address(m, p) || !cinuse(p))
        usage_error(m, mem);
    size_t psize = chunksize(p);
    if (!ok_size(m, psize))
        usage_error(m, mem);
    Chunk *next = chunk_plus_offset(p, psize);
    if (!pinuse(next))  // also a block already merged into its free neighbour
        usage_error(m, mem);

    if (is_debug(m))
        fill_free(mem, psize - MSPACE_CHUNK_OVERHEAD);

    if (!pinuse(p)) {  // merge backwards: prev_foot holds the free neighbour's size
        size_t prevsize = p->prev_foot;
        Chunk *prev = chunk_minus_offset(p, prevsize);
        if (!ok_address(m, prev))
            usage_error(m, mem);
        reset_word(m, &p->prev_foot);
        reset_word(m, &p->head);
        psize += prevsize;
        p = prev;
        if (p != m->dv) {
            unlink_chunk(m, p, prevsize);
            reset_links(m, p, prevsize);
        } else if ((next->head & INUSE_BITS) == INUSE_BITS) {  // the dv grows; nothing after it to merge
            m->dvsize = psize;
            set_free_with_pinuse(p, psize, next);
            return;
        }
    }

    if (!cinuse(next)) {
        if (next == m->top) {
            reset_word(m, &next->head);
            size_t tsize = m->topsize += psize;
            m->top = p;
            p->head = tsize | PINUSE_BIT;
            if (p == m->dv) {
                m->dv = nullptr;
                m->dvsize = 0;
            }
            if (tsize > m->trim_check)  // only a top this large is worth giving back
                sys_trim(m, 0);
            return;
        }
        if (next == m->dv) {
            reset_word(m, &next->head);
            size_t dsize = m->dvsize += psize;
            m->dv = p;
            set_size_and_pinuse_of_free_chunk(p, dsize);
            return;
        }
        size_t nsize = chunksize(next);
        psize += nsize;
        unlink_chunk(m, next, nsize);
        reset_links(m, next, nsize);
        reset_word(m, &next->head);
        set_size_and_pinuse_of_free_chunk(p, psize);
        if (p == m->dv) {
            m->dvsize = psize;
            return;
        }
    } else
        set_free_with_pinuse(p, psize, next);
    insert_chunk(m, p, psize);
}

void *internal_realloc(M *m, void *oldmem, size_t bytes)
{
    if (bytes >= m->max_request)
        return nullptr;
    Chunk *oldp = mem2chunk(oldmem);
    if (!ok_address(m, oldp) || !cinuse(oldp))
        usage_error(m, oldmem);
    size_t oldsize = chunksize(oldp);
    if (!ok_size(m, oldsize))
        usage_error(m, oldmem);
    Chunk *next = chunk_plus_offset(oldp, oldsize);
    if (!pinuse(next))
        usage_error(m, oldmem);

    size_t nb = request2size(m, bytes);
    if (oldsize >= nb) {
        // Stays in place; a large enough tail is split off and freed.
        if (is_debug(m))
            fill_free(static_cast<char *>(oldmem) + bytes, oldsize - MSPACE_CHUNK_OVERHEAD - bytes);
        size_t rsize = oldsize - nb;
        if (rsize >= m->min_chunk_size) {
            Chunk *remainder = chunk_plus_offset(oldp, nb);
            set_inuse(oldp, nb);
            set_inuse(remainder, rsize);
            internal_free(m, chunk2mem(remainder));
        }
        return oldmem;
    }
    if (next == m->top && oldsize + m->topsize > nb) {
        size_t newsize = oldsize + m->topsize;
        size_t newtopsize = newsize - nb;
        Chunk *newtop = chunk_plus_offset(oldp, nb);
        reset_word(m, &next->head);
        set_inuse(oldp, nb);
        newtop->head = newtopsize | PINUSE_BIT;
        m->top = newtop;
        m->topsize = newtopsize;
        return oldmem;
    }
    void *newmem = mspace_allocate(m, bytes);
    if (newmem) {
        size_t oc = oldsize - MSPACE_CHUNK_OVERHEAD;
        std::memcpy(newmem, oldmem, oc < bytes ? oc : bytes);
        internal_free(m, oldmem);
    }
    return newmem;
}

// Debug fill: what is handed out must still hold the fill everywhere.
void verify_free_fill(const void *mem, size_t n)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(mem);
    bool corrupted = false;
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != MSPACE_FREE_FILL) {
            char text[96];
            std::snprintf(text, sizeof(text), "memory corruption at 0x%016zX, expected 0xFE, found 0x%X\n",
                          reinterpret_cast<size_t>(bytes + i), static_cast<unsigned>(bytes[i]));
            heap_debugger_output(text);
            corrupted = true;
        }
    }
    if (corrupted)
        heap_debugger_break();
}

// ---- walk --------------------------------------------------------------------

struct Walk {
    MSpaceWalkCallback callback;
    void *argument;
    size_t count = 0;
    bool go = true;

    bool report(void *address, size_t size, int kind)
    {
        ++count;
        go = callback(address, size, kind, argument) != 0;
        return go;
    }
};

bool is_segment_record(const M *m, const Chunk *q)
{
    for (const Segment *sp = &m->seg; sp; sp = sp->next)
        if (sp->next == chunk2mem(q))
            return true;
    return false;
}

void walk_tree(TreeChunk *t, Walk &walk)
{
    if (!t || !walk.go)
        return;
    TreeChunk *u = t;
    do {
        if (!walk.report(chunk2mem(u), chunksize(u), MSPACE_CHUNK_FREE))
            return;
        u = u->fd;
    } while (u != t);
    walk_tree(t->child[0], walk);
    walk_tree(t->child[1], walk);
}

} // namespace

// ---- public operations ---------------------------------------------------------

mspace mspace_create(void *base, size_t capacity, size_t alignment, bool debug_fill, MSpaceMoreCore morecore,
                     void *user_data)
{
    if (alignment < 8 || !is_power_of_two(alignment)) {
        std::fputs("mspace: alignment must be a power of two of at least 8\n", stderr);
        std::abort();
    }
    params();

    // The derived sizes are needed before the state exists.
    M shape{};
    shape.alignment = alignment;
    shape.align_mask = alignment - 1;
    shape.min_chunk_size = (sizeof(Chunk) + shape.align_mask) & ~shape.align_mask;
    shape.min_request = shape.min_chunk_size - MSPACE_CHUNK_OVERHEAD - 1;
    shape.small_request_limit =
        MAX_SMALL_SIZE > shape.align_mask + MSPACE_CHUNK_OVERHEAD ? MAX_SMALL_SIZE - shape.align_mask - MSPACE_CHUNK_OVERHEAD + 1 : 0;
    shape.max_request = MAX_SIZE_T - 4 * shape.min_chunk_size;
    // The offset that aligns a user pointer 16 bytes past an aligned chunk.
    size_t mem_offset = 2 * SIZE_T_SIZE;
    size_t mem_align = (mem_offset & shape.align_mask) == 0 ? 0 : (alignment - (mem_offset & shape.align_mask)) & shape.align_mask;
    shape.top_foot_size = mem_align + pad_request(&shape, sizeof(Segment)) + shape.min_chunk_size;

    size_t msize = pad_request(&shape, sizeof(M));
    size_t overhead = msize + shape.top_foot_size + shape.alignment;
    if (!base || capacity <= overhead || capacity >= MAX_SIZE_T - (overhead + params().page_size))
        return nullptr;

    char *tbase = static_cast<char *>(base);
    if (debug_fill)
        fill_free(tbase, capacity);

    Chunk *msp = align_as_chunk(&shape, tbase);
    M *m = static_cast<M *>(chunk2mem(msp));
    std::memset(static_cast<void *>(m), 0, sizeof(M));
    *m = shape;
    msp->head = msize | PINUSE_BIT | CINUSE_BIT;
    m->seg.base = m->least_addr = tbase;
    m->seg.size = m->footprint = m->max_footprint = capacity;
    m->seg.flags = 0;
    m->magic = MSPACE_MAGIC;
    m->mflags = debug_fill ? DEBUG_FILL_BIT : 0;
    m->morecore = morecore;
    m->user_data = user_data;
    init_bins(m);
    Chunk *mn = next_chunk(msp);
    init_top(m, mn, static_cast<size_t>((tbase + capacity) - reinterpret_cast<char *>(mn)) - m->top_foot_size);
    return m;
}

void *mspace_allocate(mspace ms, size_t n)
{
    void *mem = internal_malloc(ms, n);
    if (mem && is_debug(ms))
        verify_free_fill(mem, chunksize(mem2chunk(mem)) - MSPACE_CHUNK_OVERHEAD);
    return mem;
}

void *mspace_allocate_aligned(mspace m, size_t alignment, size_t bytes)
{
    if (alignment <= m->alignment)
        return mspace_allocate(m, bytes);
    if (alignment < m->min_chunk_size)
        alignment = m->min_chunk_size;
    if (!is_power_of_two(alignment)) {
        size_t a = m->alignment << 1;
        while (a < alignment)
            a <<= 1;
        alignment = a;
    }
    if (bytes >= m->max_request - alignment)
        return nullptr;

    size_t nb = request2size(m, bytes);
    size_t req = nb + alignment + m->min_chunk_size - MSPACE_CHUNK_OVERHEAD;
    char *mem = static_cast<char *>(mspace_allocate(m, req));
    if (!mem)
        return nullptr;

    void *leader = nullptr;
    void *trailer = nullptr;
    Chunk *p = mem2chunk(mem);
    if (reinterpret_cast<size_t>(mem) % alignment != 0) {
        // The first aligned spot with room for a free chunk in front of it.
        char *br = reinterpret_cast<char *>(
            mem2chunk(reinterpret_cast<void *>((reinterpret_cast<size_t>(mem) + alignment - 1) & (0 - alignment))));
        char *pos = static_cast<size_t>(br - reinterpret_cast<char *>(p)) >= m->min_chunk_size ? br : br + alignment;
        Chunk *newp = reinterpret_cast<Chunk *>(pos);
        size_t leadsize = static_cast<size_t>(pos - reinterpret_cast<char *>(p));
        size_t newsize = chunksize(p) - leadsize;
        set_inuse(newp, newsize);
        set_inuse(p, leadsize);
        leader = chunk2mem(p);
        p = newp;
    }
    size_t size = chunksize(p);
    if (size > nb + m->min_chunk_size) {
        size_t remainder_size = size - nb;
        Chunk *remainder = chunk_plus_offset(p, nb);
        set_inuse(p, nb);
        set_inuse(remainder, remainder_size);
        trailer = chunk2mem(remainder);
    }
    if (leader)
        internal_free(m, leader);
    if (trailer)
        internal_free(m, trailer);
    return chunk2mem(p);
}

void *mspace_reallocate(mspace ms, void *p, size_t n)
{
    if (!p)
        return mspace_allocate(ms, n);
    return internal_realloc(ms, p, n);
}

void mspace_free(mspace ms, void *p)
{
    if (!p)
        return;
    if (ms->magic != MSPACE_MAGIC)
        usage_error(ms, p);
    internal_free(ms, p);
}

void mspace_invalid_pointer(mspace ms, const void *p)
{
    usage_error(ms, p);
}

size_t mspace_walk(mspace m, unsigned mode, MSpaceWalkCallback callback, void *argument)
{
    if (!is_initialized(m))
        return 0;
    Walk walk{callback, argument};

    if (mode & MSPACE_WALK_IN_USE) {
        Chunk *state_chunk = mem2chunk(m);
        for (Segment *sp = &m->seg; sp && walk.go; sp = sp->next) {
            Chunk *q = align_as_chunk(m, sp->base);
            if (q == state_chunk)
                q = next_chunk(q);
            while (walk.go && segment_holds(sp, q) && q != m->top && q->head != FENCEPOST_HEAD) {
                size_t size = chunksize(q);
                if (size == 0)
                    break;
                if (cinuse(q)) {
                    if (!is_segment_record(m, q))
                        walk.report(chunk2mem(q), size, MSPACE_CHUNK_IN_USE);
                } else if (mode & MSPACE_WALK_FREE)
                    walk.report(chunk2mem(q), size, MSPACE_CHUNK_FREE);
                q = chunk_plus_offset(q, size);
            }
        }
    } else if (mode & MSPACE_WALK_FREE) {
        if (m->dvsize != 0)
            walk.report(chunk2mem(m->dv), m->dvsize, MSPACE_CHUNK_FREE);
        for (unsigned i = 0; i < NSMALLBINS && walk.go; ++i) {
            if (!smallmap_is_marked(m, i))
                continue;
            Chunk *b = smallbin_at(m, i);
            for (Chunk *q = b->fd; q != b && walk.go; q = q->fd)
                walk.report(chunk2mem(q), chunksize(q), MSPACE_CHUNK_FREE);
        }
        for (unsigned i = 0; i < NTREEBINS && walk.go; ++i)
            if (treemap_is_marked(m, i))
                walk_tree(*treebin_at(m, i), walk);
    }
    if (walk.go && (mode & MSPACE_WALK_TOP))
        walk.report(m->top, m->topsize, MSPACE_CHUNK_TOP);
    return walk.count;
}

size_t mspace_footprint(mspace ms) { return ms->footprint; }
size_t mspace_max_footprint(mspace ms) { return ms->max_footprint; }
size_t mspace_alignment(mspace ms) { return ms->alignment; }
size_t mspace_minimum_chunk_size(mspace ms) { return ms->min_chunk_size; }
size_t mspace_top_foot_size(mspace ms) { return ms->top_foot_size; }

} // namespace vko

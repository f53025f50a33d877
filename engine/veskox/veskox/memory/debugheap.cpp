/*
 * Wraps the blocks of an mspace in a header and a trailing guard, so that overruns, mismatched
 * frees and writes to free memory can be reported. allocate() gets the raw block, set_debug_info()
 * stamps it, and the caller receives the address just behind the header; the four bytes before
 * that address hold the header size, which leads back to the block. Resizing, deallocate() and the
 * corruption walk check these marks, and unused space must hold the free fill. initialize() has to
 * succeed before the heap serves requests. Freeing, check_corruption() and dump_memory() run under
 * _lock.
 */
#include "veskox/memory/debugheap.h"

#include "veskox/utility/criticalsection.h"
#include "veskox/memory/heaplog.h"
#include "veskox/memory/outofmemory.h"
#include "veskox/memory/scopedtimeaccumulator.h"

#include "platform/files.h"

#include <cerrno>
#include <cstring>
#include <optional>

// The linker places this symbol at the start of the program image; only its address has meaning.
extern "C" char __executable_start;

namespace vko {

namespace {

using Utils = HeapUtils<1>;

// The lines the reports give ("Heap(558): function() - ..."): error reports
// and logs have always shown these, whatever this file's own lines are.
constexpr unsigned DEBUG_INFO_ALIGNMENT_LINE = 902;
constexpr unsigned CORRUPTION_LINE = 984;
constexpr unsigned DEALLOCATION_TYPE_LINE = 997;
constexpr unsigned INITIALIZED_TWICE_LINE = 358;
constexpr unsigned INITIALIZE_ADDRESS_LINE = 359;
constexpr unsigned INITIALIZE_SIZE_LINE = 360;
constexpr unsigned INITIALIZE_MSPACE_LINE = 363;
constexpr unsigned ALLOCATE_UNINITIALIZED_LINE = 558;
constexpr unsigned REALLOCATE_ALIGNED_LINE = 559;
constexpr unsigned ALLOCATE_ALIGNMENT_LINE = 574;
constexpr unsigned BLOCK_ALIGNMENT_LINE = 698;
constexpr unsigned DEALLOCATE_UNINITIALIZED_LINE = 740;
constexpr unsigned SIZE_UNINITIALIZED_LINE = 786;
constexpr unsigned STATE_TAG_LINE = 798;
constexpr unsigned DUMP_UNINITIALIZED_LINE = 805;
constexpr unsigned DUMP_CONFIG_LINE = 806;
constexpr unsigned DUMP_FILE_LINE = 841;
constexpr unsigned CHECK_UNINITIALIZED_LINE = 872;
constexpr unsigned ANALYZE_UNINITIALIZED_LINE = 889;

// Offsets inside a debug block.
constexpr size_t MAGIC_OFFSET = 0;
// Held as a base-two logarithm, so one byte is enough: 16 is stored as 4.
constexpr size_t ALIGNMENT_OFFSET = 4;
constexpr size_t TYPE_OFFSET = 5;
constexpr size_t TAG_OFFSET = 6;
constexpr size_t DEPTH_OFFSET = 7;
constexpr size_t SIZE_OFFSET = 8;
// Stored again in the header's last four bytes, for callers that hold only the user pointer. In a
// 16-byte header both copies are the same word, as 16 - 4 is 12.
constexpr size_t HEADER_SIZE_OFFSET = 12;
constexpr size_t ADDRESSES_OFFSET = 16;
constexpr size_t ADDRESS_SIZE = sizeof(void *);

// The debug header keeps the requested size in 32 bits.
constexpr size_t MAX_DEBUG_REQUEST = 0xFFFFFFFFu;

constexpr unsigned ALLOCATION_TYPE_COUNT = 7;

uint32_t read_u32(const void *at)
{
    uint32_t v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

void write_u32(void *at, uint32_t v)
{
    std::memcpy(at, &v, sizeof(v));
}

uint8_t read_u8(const void *at)
{
    return *static_cast<const uint8_t *>(at);
}

// Steps back by the header size kept in the four bytes before p: with 32 stored there, the block
// begins at p - 32. p must be a user pointer, not the start of a block, and not null.
const char *block_of(const void *p)
{
    return static_cast<const char *>(p) - read_u32(static_cast<const char *>(p) - 4);
}

size_t address_of(const void *p)
{
    return reinterpret_cast<size_t>(p);
}

unsigned log2_of(size_t power_of_two)
{
    return static_cast<unsigned>(__builtin_ctzl(power_of_two));
}

// The deallocation type that releases blocks of an allocation type; none
// for types out of range.
uint32_t matching_deallocation_type(uint32_t allocation_type)
{
    static const uint32_t table[ALLOCATION_TYPE_COUNT] = {
        DEALLOCATION_DEALLOCATE, DEALLOCATION_FREE,   DEALLOCATION_FREE,        DEALLOCATION_FREE,
        DEALLOCATION_FREE,       DEALLOCATION_DELETE, DEALLOCATION_DELETE_ARRAY};
    return allocation_type < ALLOCATION_TYPE_COUNT ? table[allocation_type] : ~uint32_t(0);
}

// The first line of every report of this heap; the caller adds the rest.
void report_start(unsigned line, const char *function)
{
    heap_channel_printf(HeapChannel::ERR, "Heap(%u): %s() - ", line, function);
}

void report(unsigned line, const char *function, const char *text)
{
    report_start(line, function);
    heap_channel_printf(HeapChannel::ERR, "%s", text);
    heap_channel_printf(HeapChannel::ERR, "\n");
    heap_debugger_break();
}

void assertion_failed(unsigned line, const char *function, const char *expression, const char *text)
{
    report_start(line, function);
    heap_channel_printf(HeapChannel::ERR, "assertion failed: %s - %s", expression, text);
    heap_channel_printf(HeapChannel::ERR, "\n");
    heap_debugger_break();
}

// Reports each byte of the range that is not the expected value; the
// format names the area. Answers the number of bad bytes.
size_t report_fill(const void *from, size_t n, unsigned char expected, const char *format)
{
    const unsigned char *bytes = static_cast<const unsigned char *>(from);
    size_t bad = 0;
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != expected) {
            heap_printf(HeapChannel::WRN, format, address_of(bytes + i), static_cast<unsigned>(expected),
                        static_cast<unsigned>(bytes[i]));
            ++bad;
        }
    }
    return bad;
}

const char *const MEMORY_CORRUPTED = "[Heap] memory corrupted at 0x%016zX: expected 0x%X, found 0x%X\n";

// A range that must hold one value; a break follows any report.
void fill_check(const void *from, size_t n, unsigned char expected)
{
    if (report_fill(from, n, expected, MEMORY_CORRUPTED) != 0)
        heap_debugger_break();
}

// Free space behind a block's guard, up to the allocator's usable size.
void check_slack(const char *block, size_t header, size_t size)
{
    // set_debug_info() writes nothing past the guard, so these bytes must still hold the
    // allocator's fill. With a 16-byte header, 20 bytes requested and a 4-byte guard, the check
    // would start at offset 40.
    size_t end = header + size + Utils::post_guard_size(size, header);
    size_t usable = mspace_usable_size(block);
    if (usable > end)
        fill_check(block + end, usable - end, MSPACE_FREE_FILL);
}

// The engine's time accumulator, for a heap that several threads use: the
// scope's seconds are added to the heap's total in one atomic step.
class TimeAccumulator {
public:
    explicit TimeAccumulator(std::atomic<float> &target) : _target(target) { _timer.emplace(_elapsed); }
    ~TimeAccumulator()
    {
        // The timer has to end first, as its seconds arrive in _elapsed; left to the member
        // destructors, it would end after the total had been updated.
        _timer.reset();
        _target.fetch_add(_elapsed, std::memory_order_relaxed);
    }
    TimeAccumulator(const TimeAccumulator &) = delete;
    TimeAccumulator &operator=(const TimeAccumulator &) = delete;

private:
    std::atomic<float> &_target;
    float _elapsed = 0;
    std::optional<ScopedTimeAccumulator> _timer;
};

// The top chunk, beyond its head, holds nothing but free fill.
int check_top_chunk(void *address, size_t size, int kind, void *)
{
    // The size test also keeps the subtraction from wrapping for a chunk no larger than its head,
    // 16 bytes on a 64-bit build.
    if (kind == MSPACE_CHUNK_TOP && size > 2 * sizeof(size_t))
        fill_check(static_cast<char *>(address) + 2 * sizeof(size_t), size - 2 * sizeof(size_t), MSPACE_FREE_FILL);
    return 1;
}

// Growth callback that initialize() hands to the mspace, with the heap as user_data. The top chunk
// is checked before memory is given back, while it can still be read; added memory is filled, so
// that later checks find the value they expect.
void *debug_morecore(ptrdiff_t increment, void *user_data)
{
    Heap<1> *heap = static_cast<Heap<1> *>(user_data);
    if (increment < 0)
        mspace_walk(heap->allocator(), MSPACE_WALK_TOP, check_top_chunk, nullptr);
    void *previous = heap->morecore(increment);
    if (increment > 0 && previous != mspace_morecore_failure())
        std::memset(previous, MSPACE_FREE_FILL, static_cast<size_t>(increment));
    return previous;
}

struct CorruptionWalk {
    uint8_t min_state_tag;
};

int check_chunk(void *address, size_t size, int kind, void *argument)
{
    char *mem = static_cast<char *>(address);
    switch (kind) {
    case MSPACE_CHUNK_FREE: {
        // Beyond the list (and tree) links, up to the end of the chunk.
        size_t links = size >= 256 ? 6 * sizeof(void *) : 2 * sizeof(void *);
        // On a 64-bit build a 64-byte chunk is checked from offset 16 up to 48, a 256-byte chunk
        // from 48 up to 240, and a 32-byte chunk not at all, since links and end are both 16.
        size_t end = size - 2 * sizeof(size_t);
        if (end > links)
            fill_check(mem + links, end - links, MSPACE_FREE_FILL);
        break;
    }
    case MSPACE_CHUNK_TOP:
        check_top_chunk(address, size, kind, nullptr);
        break;
    case MSPACE_CHUNK_IN_USE:
        // The walk gives the start of the block while verify_debug_info() takes the user pointer,
        // hence the added header size.
        if (read_u8(mem + TAG_OFFSET) >= static_cast<CorruptionWalk *>(argument)->min_state_tag)
            Utils::verify_debug_info(mem + read_u32(mem + HEADER_SIZE_OFFSET));
        break;
    default:
        heap_report_unexpected_block(kind);
        break;
    }
    return 1;
}

struct DumpWalk {
    HeapDumpConfig *config;
    std::FILE *file;
};

// Visitor for dump_memory(). Totals are raised with or without a file, so a pass without one only
// counts.
int dump_chunk(void *address, size_t, int kind, void *argument)
{
    if (kind != MSPACE_CHUNK_IN_USE)
        return 1;
    DumpWalk &walk = *static_cast<DumpWalk *>(argument);
    const char *block = static_cast<const char *>(address);
    if (read_u8(block + TAG_OFFSET) < walk.config->min_state_tag)
        return 1;
    size_t size = read_u32(block + SIZE_OFFSET);
    ++walk.config->block_count;
    walk.config->byte_total += size;
    if (walk.file) {
        // Masking with 63 keeps the shift defined whatever the stored byte holds.
        std::fprintf(walk.file, "0x%016zX %zu %zu %u", address_of(block), size,
                     size_t(1) << (read_u8(block + ALIGNMENT_OFFSET) & 63), read_u8(block + TYPE_OFFSET));
        unsigned depth = read_u8(block + DEPTH_OFFSET);
        // allocate() records a depth of 0, so its blocks get no address list; a depth above the
        // maximum is not followed.
        if (depth > 0 && depth <= Utils::MAX_DEPTH) {
            std::fputs(" |", walk.file);
            size_t module = address_of(&__executable_start);
            // Goes from the last stored address down to the first. Offsets from the program start
            // stay the same wherever the program is loaded.
            for (unsigned i = depth; i-- > 0;) {
                size_t return_address;
                std::memcpy(&return_address, block + ADDRESSES_OFFSET + i * ADDRESS_SIZE, ADDRESS_SIZE);
                std::fprintf(walk.file, "0x%016zX|", return_address - module);
            }
        }
        std::fputs("\n", walk.file);
    }
    return 1;
}

} // namespace

// ---- HeapUtils<1> --------------------------------------------------------------

void HeapUtils<1>::set_debug_info(void *block, size_t header_size, size_t requested_size, size_t post_guard_size,
                                  size_t alignment, uint32_t allocation_type, uint8_t state_tag, unsigned depth)
{
    if ((alignment & (alignment - 1)) != 0)
        assertion_failed(DEBUG_INFO_ALIGNMENT_LINE, "vko::HeapUtils<1>::set_debug_info", "(alignment & (alignment - 1)) == 0",
                         "allocation alignment not power of 2");
    // The block must have room for header, request and guard. With depth 0 and a 32-byte header,
    // the fixed fields take bytes 0 to 15, filler 16 to 27 and the second copy of the header size
    // 28 to 31, right before the user bytes.
    char *b = static_cast<char *>(block);
    write_u32(b + MAGIC_OFFSET, MAGIC);
    // An alignment of 0 is recorded as 1, because the bit count behind log2_of() is undefined for
    // zero.
    b[ALIGNMENT_OFFSET] = static_cast<char>(log2_of(alignment ? alignment : 1));
    b[TYPE_OFFSET] = static_cast<char>(allocation_type);
    b[TAG_OFFSET] = static_cast<char>(state_tag);
    b[DEPTH_OFFSET] = static_cast<char>(depth);
    write_u32(b + SIZE_OFFSET, static_cast<uint32_t>(requested_size));
    write_u32(b + HEADER_SIZE_OFFSET, static_cast<uint32_t>(header_size));
    size_t filler = ADDRESSES_OFFSET + depth * ADDRESS_SIZE;
    if (header_size > MIN_HEADER_SIZE && header_size - 4 > filler)
        std::memset(b + filler, HEADER_FILL, header_size - 4 - filler);
    write_u32(b + header_size - 4, static_cast<uint32_t>(header_size));
    std::memset(b + header_size + requested_size, GUARD_FILL, post_guard_size);
}

// Logs each finding, so one call can report several, then gives one summary and one debugger break
// at the end. Returns true if nothing was found. p must not be null, as the header is located
// through it at once.
bool HeapUtils<1>::verify_debug_info(const void *p)
{
    const char *block = block_of(p);
    size_t header = read_u32(block + HEADER_SIZE_OFFSET);
    unsigned log2_alignment = read_u8(block + ALIGNMENT_OFFSET);
    unsigned depth = read_u8(block + DEPTH_OFFSET);
    size_t size = read_u32(block + SIZE_OFFSET);
    bool damaged = false;

    if (read_u32(block + MAGIC_OFFSET) != MAGIC) {
        heap_printf(HeapChannel::WRN,
                    "[Heap] allocation 0x%016zX does not have correct magic number, probable memory corruption\n",
                    address_of(p));
        damaged = true;
    }
    // The range test comes first since shifting by 64 or more is undefined. For a stored 4 the
    // mask is 15, so an address ending in hex 8 is reported.
    if (log2_alignment >= 64 || (address_of(p) & ((size_t(1) << log2_alignment) - 1)) != 0) {
        heap_printf(HeapChannel::WRN,
                    "[Heap] allocation 0x%016zX address does not match alignment, probable memory corruption\n",
                    address_of(p));
        damaged = true;
    }
    if (depth > MAX_DEPTH) {
        heap_printf(HeapChannel::WRN,
                    "[Heap] allocation 0x%016zX callstack depth is too large, probable memory corruption\n",
                    address_of(p));
        damaged = true;
    }
    // The depth locates the filler, so the fills are examined only after the fixed fields have
    // passed.
    if (!damaged) {
        size_t filler = ADDRESSES_OFFSET + depth * ADDRESS_SIZE;
        if (header > MIN_HEADER_SIZE && header - 4 > filler &&
            report_fill(block + filler, header - 4 - filler, HEADER_FILL,
                        "[Heap] pre-allocation area corrupted at 0x%016zX: expected 0x%X, found 0x%X\n") != 0)
            damaged = true;
        if (report_fill(block + header + size, post_guard_size(size, header), GUARD_FILL,
                        "[Heap] post-allocation area corrupted at 0x%016zX: expected 0x%X, found 0x%X\n") != 0)
            damaged = true;
    }
    if (damaged) {
        heap_printf(HeapChannel::WRN, "[Heap] allocation 0x%016zX, size %zu, alignment %zu, type '%s'\n",
                    address_of(block), size, log2_alignment < 64 ? size_t(1) << log2_alignment : size_t(0),
                    allocation_type_name(read_u8(block + TYPE_OFFSET)));
        report(CORRUPTION_LINE, "vko::HeapUtils<1>::verify_debug_info", "Memory corruption detected");
    }
    return !damaged;
}

// A mismatch is reported but not returned, so deallocate() carries on after this call.
void HeapUtils<1>::check_deallocation_type(const void *p, uint32_t deallocation_type)
{
    uint32_t allocation_type = read_u8(block_of(p) + TYPE_OFFSET);
    if (matching_deallocation_type(allocation_type) == deallocation_type)
        return;
    report_start(DEALLOCATION_TYPE_LINE, "vko::HeapUtils<1>::check_deallocation_type");
    heap_channel_printf(HeapChannel::ERR, "mismatch: allocated with '%s', freeing with '%s'",
                        allocation_type_name(allocation_type), deallocation_type_name(deallocation_type));
    heap_channel_printf(HeapChannel::ERR, "\n");
    heap_debugger_break();
}

// These accessors test nothing, so p must be a live user pointer; allocate() and deallocate() run
// verify_debug_info() before using them.
size_t HeapUtils<1>::requested_size(const void *p) { return read_u32(block_of(p) + SIZE_OFFSET); }
size_t HeapUtils<1>::header_size_of(const void *p) { return read_u32(static_cast<const char *>(p) - 4); }
size_t HeapUtils<1>::alignment_of(const void *p) { return size_t(1) << (read_u8(block_of(p) + ALIGNMENT_OFFSET) & 63); }
uint32_t HeapUtils<1>::allocation_type_of(const void *p) { return read_u8(block_of(p) + TYPE_OFFSET); }
uint8_t HeapUtils<1>::state_tag_of(const void *p) { return read_u8(block_of(p) + TAG_OFFSET); }

// ---- Heap<1> -------------------------------------------------------------------------

Heap<1>::Heap(HeapBacking) {}

Heap<1>::~Heap()
{
    shutdown();
}

// Does nothing on a heap that is not initialised, so the destructor can call it unconditionally.
void Heap<1>::shutdown()
{
    if (!_initialized)
        return;
    heap_printf(HeapChannel::INF, "[Heap] destroying heap '%s'\n", _name);
    close();
}

bool Heap<1>::initialize(const char *name, void *address, size_t size)
{
    report_created(name, address, size, "debug");
    const char *function = "vko::Heap<1>::initialize";
    if (_initialized) {
        assertion_failed(INITIALIZED_TWICE_LINE, function, "_initialized == false", "heap was previously initialized");
        return false;
    }
    if (!address) {
        assertion_failed(INITIALIZE_ADDRESS_LINE, function, "address != 0", "address of heap can't be NULL");
        return false;
    }
    if (size == 0) {
        assertion_failed(INITIALIZE_SIZE_LINE, function, "size != 0", "size of heap can't be zero");
        return false;
    }
    size_t mspace_alignment = _default_alignment < 8 ? 8 : _default_alignment;
    _mspace = mspace_create(address, size, mspace_alignment, true, debug_morecore, this);
    if (!_mspace) {
        assertion_failed(INITIALIZE_MSPACE_LINE, function, "_mspace != 0", "failed to create heap");
        return false;
    }
    set_name(name);
    _address = address;
    set_size(size);
    set_out_of_memory_handler(heap_out_of_memory_debug, 0);
    // Has to be set before the reserve is taken, because allocate() refuses to work while it is
    // false.
    _initialized = true;
    _reserve = allocate(ALLOCATION_ALLOCATE, nullptr, RESERVE_SIZE, 1, 0, 0, 0);
    return true;
}

// Serves new blocks (p null) and resizes (p set) of size times count bytes. Returns null on an
// uninitialised heap or when the memory cannot be had.
void *Heap<1>::allocate(uint32_t type, void *p, size_t size, size_t count, size_t alignment, int fill, uint32_t flags)
{
    TimeAccumulator timed(timing(Timing::ALLOCATE));
    const char *function = "vko::Heap<1>::allocate";
    if (!_initialized) {
        assertion_failed(ALLOCATE_UNINITIALIZED_LINE, function, "_initialized", "heap not initialized");
        return nullptr;
    }
    bool aligned = (flags & ALLOCATEFLAG_ALIGNMENT) != 0;
    if (p && aligned && alignment > _default_alignment)
        assertion_failed(REALLOCATE_ALIGNED_LINE, function,
                         "(p == NULL) || ((flags & ALLOCATEFLAG_ALIGNMENT) == 0) || (alignment <= _default_alignment)",
                         "realloc with alignment not supported");

    // The default alignment is the floor: with a default of 16, asking for 8 gives 16 and asking
    // for 64 gives 64. A value that is no power of two, or any alignment on a resize, leaves the
    // default in place.
    size_t a = _default_alignment;
    if (aligned) {
        if ((alignment & (alignment - 1)) != 0)
            assertion_failed(ALLOCATE_ALIGNMENT_LINE, function, "(alignment & (alignment - 1)) == 0", "alignment must be a power of 2");
        else if (!p && alignment > a)
            a = alignment;
    }
    size_t request;
    // The size must fit its 32-bit header field: 65536 times 65536 is one too many. The total then
    // becomes the largest size_t, so the request goes through call_with_retry() like one that
    // memory cannot satisfy.
    bool too_large = __builtin_mul_overflow(size, count, &request) || request > MAX_DEBUG_REQUEST;

    char *old_block = nullptr;
    size_t old_size = 0;
    size_t old_chunk = 0;
    size_t header;
    if (p) {
        // A resized block keeps its header size; it is only promised the
        // default alignment, which is what its header then records.
        Utils::verify_debug_info(p);
        // The user bytes keep their offset when the block moves, so a different header size would
        // misplace them.
        header = Utils::header_size_of(p);
        old_block = static_cast<char *>(p) - header;
        old_size = Utils::requested_size(p);
        check_slack(old_block, header, old_size);
    } else
        header = Utils::header_size(a);
    size_t guard = too_large ? 0 : Utils::post_guard_size(request, header);
    size_t total = too_large ? ~size_t(0) : request + header + guard;

    // Counters change only after the allocator has succeeded, so a failed try leaves them as they
    // were.
    char *block = static_cast<char *>(call_with_retry(total, [&]() -> void * {
        TimeAccumulator timed_allocator(timing(Timing::ALLOCATOR_ALLOCATE));
        // Read before the resize, after which the old chunk may be gone; uncount_block() needs its
        // former size.
        old_chunk = mspace_chunk_size(old_block);
        void *b = old_block ? mspace_reallocate(_mspace, old_block, total) : mspace_allocate_aligned(_mspace, a, total);
        if (b) {
            if (old_block)
                uncount_block(old_size, old_chunk);
            count_block(request, mspace_chunk_size(b));
        }
        return b;
    }));
    if (!block)
        return nullptr;

    // On a resize this renews the whole header: type and state tag become the current ones, and a
    // guard is written at the new end.
    Utils::set_debug_info(block, header, request, guard, a, type, _state_tag, 0);
    char *user = block + header;
    if ((address_of(user) & (a - 1)) != 0)
        assertion_failed(BLOCK_ALIGNMENT_LINE, function, "((unsigned int)new_p & (new_alignment - 1)) == 0",
                         "allocation address does not match requested alignment");
    // Growing from 100 to 160 bytes fills 100 to 159, where the old guard began; shrinking fills
    // nothing. A new block has old_size 0 and is filled whole. Only the low byte of fill counts.
    if (request > old_size)
        std::memset(user + old_size, (flags & ALLOCATEFLAG_FILL) ? (fill & 0xFF) : Utils::FRESH_FILL,
                    request - old_size);
    return user;
}

// The checks and header reads come before the free, since the allocator may reuse those bytes
// afterwards. A null pointer is ignored.
void Heap<1>::deallocate(uint32_t type, void *p)
{
    TimeAccumulator timed(timing(Timing::DEALLOCATE));
    if (!_initialized) {
        assertion_failed(DEALLOCATE_UNINITIALIZED_LINE, "vko::Heap<1>::deallocate", "_initialized", "heap not initialized");
        return;
    }
    if (!p)
        return;
    Utils::verify_debug_info(p);
    Utils::check_deallocation_type(p, type);
    size_t header = Utils::header_size_of(p);
    size_t size = Utils::requested_size(p);
    char *block = static_cast<char *>(p) - header;
    check_slack(block, header, size);

    Guard guard(_lock);
    // Taken before mspace_free(), after which the chunk may have merged with its neighbours.
    size_t chunk = mspace_chunk_size(block);
    {
        // Times the allocator alone; the outer accumulator also covers the checks and the wait for
        // the lock.
        TimeAccumulator timed_allocator(timing(Timing::ALLOCATOR_FREE));
        mspace_free(_mspace, block);
    }
    uncount_block(size, chunk);
}

// Answers the size asked for, without header, guard or rounding; null gives 0.
size_t Heap<1>::allocation_size(const void *p)
{
    if (!_initialized) {
        assertion_failed(SIZE_UNINITIALIZED_LINE, "vko::Heap<1>::allocation_size", "_initialized", "heap not initialized");
        return 0;
    }
    return p ? Utils::requested_size(p) : 0;
}

// Blocks allocated or resized from now on carry the new tag, so passing it as min_state_tag limits
// a check or dump to them: after 3 this returns 4, and blocks tagged 3 or lower are passed over.
uint8_t Heap<1>::obtain_state_tag()
{
    if (_state_tag == 255)
        assertion_failed(STATE_TAG_LINE, "vko::Heap<1>::obtain_state_tag", "_state_tag < 255",
                         "state tag wrapped around, tag-related behavior undefined");
    return ++_state_tag;
}

// The tag limits only the blocks in use; free and top chunks are checked in any case. Returns the
// result of mspace_walk(), or 0 on an uninitialised heap.
size_t Heap<1>::check_corruption(uint8_t min_state_tag)
{
    if (!_initialized) {
        assertion_failed(CHECK_UNINITIALIZED_LINE, "vko::Heap<1>::check_corruption", "_initialized", "heap not initialized");
        return 0;
    }
    Guard guard(_lock);
    CorruptionWalk walk{min_state_tag};
    return mspace_walk(_mspace, MSPACE_WALK_FREE | MSPACE_WALK_IN_USE | MSPACE_WALK_TOP, check_chunk, &walk);
}

void Heap<1>::dump_memory(HeapDumpConfig *dump_config)
{
    const char *function = "vko::Heap<1>::dump_memory";
    if (!_initialized) {
        assertion_failed(DUMP_UNINITIALIZED_LINE, function, "_initialized", "heap not initialized");
        return;
    }
    if (!dump_config) {
        assertion_failed(DUMP_CONFIG_LINE, function, "dump_config != 0", "invalid parameter");
        return;
    }
    Guard guard(_lock);
    // Cleared before the early exit, so an empty heap gives zero totals and creates no file.
    dump_config->block_count = 0;
    dump_config->byte_total = 0;
    if (live_count() == 0)
        return;

    DumpWalk walk{dump_config, dump_config->file};
    char file_name[32] = "";
    bool own_file = false;
    // Without a caller's file a first pass only counts, so that no file is made when no block has
    // a high enough tag.
    if (!walk.file) {
        mspace_walk(_mspace, MSPACE_WALK_IN_USE, dump_chunk, &walk);
        if (dump_config->block_count > 0) {
            // The first free number; "x" makes taking it atomic.
            int error = 0;
            for (int n = 1; n <= 999; ++n) {
                std::snprintf(file_name, sizeof(file_name), "mem_dump_%03d.txt", n);
                walk.file = platform::create_new_text_file(file_name, error);
                // Only a name already taken leads to the next number; other errors end the search.
                // If all 999 are taken, error stays EEXIST, nothing is reported and the second
                // pass still fills in the totals.
                if (walk.file || error != EEXIST)
                    break;
            }
            if (!walk.file && error != EEXIST) {
                report(DUMP_FILE_LINE, function, "failed to open memory dump file");
                return;
            }
            own_file = walk.file != nullptr;
        }
        // The pass below adds up the same blocks again, so the totals must restart from zero.
        dump_config->block_count = 0;
        dump_config->byte_total = 0;
    }
    if (walk.file)
        std::fprintf(walk.file, "heap_info: '%s' 0x%016zX %zu\n", _name, address_of(_address), size());
    mspace_walk(_mspace, MSPACE_WALK_IN_USE, dump_chunk, &walk);
    // A file supplied through the config stays open for the caller.
    if (own_file) {
        std::fclose(walk.file);
        heap_printf(HeapChannel::INF, "[Heap] Memory dumped to file '%s'\n", file_name);
    }
}

void Heap<1>::analyze(HeapAnalysis &record)
{
    if (!_initialized) {
        assertion_failed(ANALYZE_UNINITIALIZED_LINE, "vko::Heap<1>::analyze", "_initialized", "heap not initialized");
        return;
    }
    analyze_chunks(record);
}

// This heap neither grows nor shrinks: it stays in the range given to initialize().
// debug_morecore() sees the failure value and skips its fill.
void *Heap<1>::morecore(ptrdiff_t)
{
    return mspace_morecore_failure();
}

} // namespace vko

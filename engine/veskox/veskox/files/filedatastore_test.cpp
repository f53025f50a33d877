/*
 * Checks the plain and the cached file store against real files in temporary directories,
 * comparing what they return with bytes kept in memory. Beyond content, the tests fix the error
 * texts, the number of bytes or write calls that reach the kernel, and which call raises a failed
 * write. The counts come from /proc, so those tests skip where it is absent, and failing writes
 * are forced by lowering the process's file size limit.
 */
#include "veskox/files/filedatastore.h"

#include "tests/support/channelcapture.h"
#include "tests/support/errortext.h"
#include "tests/support/tempdir.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <thread>

namespace {

using vko::CachedFileDataStore;
using vko::FileDataStore;
using vko::platform::FileDisposition;
using vko::testing::TempDir;
constexpr uint32_t READ = vko::platform::FILE_ACCESS_READ;
constexpr uint32_t WRITE = vko::platform::FILE_ACCESS_WRITE;

// The generator is seeded, so the same size and seed give the same bytes on every run and a
// failure can be repeated.
std::string pattern(size_t size, uint32_t seed = 1)
{
    std::string s(size, '\0');
    std::mt19937 random(seed);
    for (char &c : s)
        c = static_cast<char>(random());
    return s;
}

// The string is cut to the count the store returned, so a short read shows up as a shorter string
// and a read past the end as an empty one.
std::string read_all(vko::DataStore &store, uint64_t position, uint32_t count)
{
    std::string out(count, '\0');
    out.resize(store.read(position, out.data(), count));
    return out;
}

TEST(FileDataStore, MissingFileRaisesTheFileErrorForm)
{
    TempDir dir;
    const std::string path = dir / "missing.bin";
    const std::string text = vko::testing::message_of<vko::DiskError>(
        [&] { FileDataStore store(path, FileDisposition::OPEN_EXISTING, READ); });
    // rfind with start 0 can match only at the front, so this compares a prefix. The system's own
    // text after the code is left open, as is the source line further on.
    EXPECT_EQ(text.rfind("[File] Cannot open \"" + path + "\" => error code 2: ", 0), 0u) << text;
    EXPECT_NE(text.find(" (engine/veskox/veskox/files/filedatastore.cpp:"), std::string::npos) << text;
    EXPECT_EQ(text.back(), ')');
}

TEST(FileDataStore, ReadAheadGivesTheBytesOnDisk)
{
    TempDir dir;
    const std::string content = pattern(200000);
    dir.write("f.bin", content);
    FileDataStore store(dir / "f.bin", FileDisposition::OPEN_EXISTING, READ);
    EXPECT_EQ(store.size(), content.size());

    struct Case {
        uint64_t position;
        uint32_t count;
    } cases[] = {
        {0, 4}, {4, 4}, {2, 100}, {65530, 12},            // inside and across the window's end
        {70000, 40000}, {100, 4}, {199990, 20},            // a large read bypasses; back again; across the end
        {200000, 4}, {300000, 4}, {UINT64_MAX - 2, 4},     // at and past the end
        {0, 200000},
    };
    for (const Case &c : cases) {
        // The sum may wrap: UINT64_MAX - 2 plus 4 gives 1. That does no harm, since the wrapped
        // end is used only when the position lies inside the content.
        const uint64_t end = std::min<uint64_t>(content.size(), c.position + uint64_t(c.count));
        const std::string expected = c.position < content.size() ? content.substr(c.position, end - c.position) : "";
        // A position beyond the signed 64-bit range must raise, unlike one that is merely past the
        // end, which reads as nothing.
        if (c.position > uint64_t(INT64_MAX)) {
            EXPECT_THROW(read_all(store, c.position, c.count), vko::DiskError);
            continue;
        }
        EXPECT_EQ(read_all(store, c.position, c.count), expected) << c.position << "+" << c.count;
    }
    // The sweep starts again from 0 after reads all over the file, so it also shows that the
    // window follows a reader going back. The size is a multiple of 4, so no field is short.
    std::string field(4, '\0');
    for (uint64_t p = 0; p < content.size(); p += 4) {
        ASSERT_EQ(store.read(p, field.data(), 4), 4u);
        ASSERT_EQ(field, content.substr(p, 4)) << p;
    }
}

// Nothing read yet means no window: a read of no bytes must not copy from it.
TEST(FileDataStore, ReadsOfNothingAnswerZero)
{
    TempDir dir;
    dir.write("empty.bin", "");
    dir.write("f.bin", pattern(16));
    for (const char *name : {"empty.bin", "f.bin"}) {
        SCOPED_TRACE(name);
        FileDataStore store(dir / name, FileDisposition::OPEN_EXISTING, READ);
        char byte = 'x';
        EXPECT_EQ(store.read(0, &byte, 0), 0u);
        EXPECT_EQ(byte, 'x');
    }
}

TEST(FileDataStore, OneReadOnlyStoreServesSeveralThreads)
{
    TempDir dir;
    const std::string content = pattern(1 << 20, 7);
    dir.write("shared.bin", content);
    FileDataStore store(dir / "shared.bin", FileDisposition::OPEN_EXISTING, READ);
    // The threads only count; the one expectation is made after they have been joined.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 random(t);
            char buffer[64];
            for (int i = 0; i < 20000; ++i) {
                // The position is at most size - 65 and the length at most 64, so no read reaches
                // the end and a short answer is a real mismatch.
                const uint64_t p = random() % (content.size() - 64);
                const uint32_t n = 1 + random() % 64;
                if (store.read(p, buffer, n) != n || content.compare(p, n, buffer, n) != 0)
                    ++mismatches;
            }
        });
    }
    for (auto &r : readers)
        r.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(FileDataStore, WritableStoreReadsItsOwnWrites)
{
    TempDir dir;
    FileDataStore store(dir / "w.bin", FileDisposition::CREATE_ALWAYS, READ | WRITE);
    EXPECT_EQ(store.write(0, "hello", 5), 5u);
    // The five bytes may still be held back here, so the read has to send them to the file first.
    EXPECT_EQ(read_all(store, 0, 5), "hello");
    EXPECT_EQ(store.write(1, "EL", 2), 2u);
    EXPECT_EQ(read_all(store, 0, 8), "hELlo");
    EXPECT_EQ(store.write(100, nullptr, 0), 0u);  // nothing written, the file keeps its size
    EXPECT_EQ(store.size(), 5u);
    // This leaves a gap at bytes 5 to 7, and the size becomes 8 + 1 = 9 whether or not the byte
    // has left the buffer.
    EXPECT_EQ(store.write(8, "!", 1), 1u);
    EXPECT_EQ(store.size(), 9u);
    EXPECT_TRUE(store.is_open());
}

TEST(FileDataStore, WriteToAReadOnlyStoreRaises)
{
    TempDir dir;
    dir.write("r.bin", "abc");
    FileDataStore store(dir / "r.bin", FileDisposition::OPEN_EXISTING, READ);
    const std::string text = vko::testing::message_of<vko::DiskError>([&] { store.write(0, "x", 1); });
    EXPECT_EQ(text.rfind("[File] Cannot write to file \"" + dir / "r.bin" + "\" => error code 6: ", 0), 0u) << text;
}

// A counter of the kernel's I/O accounting ("rchar:", "syscw:" ...); -1
// without /proc.
int64_t io_counter(const char *file, const std::string &counter)
{
    // Each line is a name and a number split by white space, so the key keeps its colon. A file
    // that did not open ends the loop at once.
    std::ifstream io(file);
    std::string key;
    int64_t value;
    while (io >> key >> value)
        if (key == counter)
            return value;
    return -1;
}

// Write calls this thread has made so far.
int64_t writes_by_thread() { return io_counter("/proc/thread-self/io", "syscw:"); }

// Reads through a stream of its own, past the store, so bytes the store still holds back do not
// appear.
std::string disk_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(FileDataStore, SmallWritesReachTheFileInLargePieces)
{
    TempDir dir;
    const std::string path = dir / "fields.bin";
    const std::string content = pattern(1 << 20, 9);
    int64_t calls = 0;
    {
        FileDataStore store(path, FileDisposition::CREATE_ALWAYS, WRITE);
        // The sanitizers' first checks of the stream types make write calls
        // of their own: the counter is read once before it counts.
        writes_by_thread();
        const int64_t before = writes_by_thread();
        if (before < 0)
            GTEST_SKIP() << "no /proc/thread-self/io";
        // Fields of a few bytes, as a writer of a binary format makes them.
        for (size_t p = 0; p < content.size(); p += 4)
            ASSERT_EQ(store.write(p, content.data() + p, 4), 4u);
        // Asked before the flush, so the size must include the bytes still held.
        EXPECT_EQ(store.size(), content.size());
        // Flushing before the counter is read puts the last piece into the count, and lets the
        // comparison see the whole file.
        store.flush();
        calls = writes_by_thread() - before;
        EXPECT_TRUE(disk_bytes(path) == content);
    }
    // 1 MiB over 256 KiB gives 4, so at most 5 calls are allowed for 262144 fields of 4 bytes.
    EXPECT_LE(calls, int64_t(content.size() / FileDataStore::WRITE_BUFFER_SIZE) + 1);
}

TEST(FileDataStore, WritesOutOfOrderLandWhereTheyWereMade)
{
    TempDir dir;
    const std::string path = dir / "order.bin";
    {
        FileDataStore store(path, FileDisposition::CREATE_ALWAYS, READ | WRITE);
        struct Write {
            uint64_t position;
            std::string bytes;
        } writes[] = {
            {0, "abcdef"}, {6, "ghij"},  // one run
            {2, "CD"},                   // back into it
            {12, "mn"},                  // past the end, leaving a gap
            {10, "kl"},                  // into the gap
            {0, std::string(FileDataStore::WRITE_BUFFER_SIZE, 'z')},  // larger than the buffer
            {1, "y"},
        };
        for (const Write &w : writes)
            ASSERT_EQ(store.write(w.position, w.bytes.data(), static_cast<uint32_t>(w.bytes.size())), w.bytes.size());
        // The "y" does not continue the large write and may still be held; the read must show it
        // in place.
        EXPECT_EQ(read_all(store, 0, 3), "zyz");
    }
    // The last writes go when the store does.
    std::string expected(FileDataStore::WRITE_BUFFER_SIZE, 'z');
    // The large write covers all the earlier ones. Were "kl" sent after it instead of before,
    // those letters would stand at 10 and 11 among the z's.
    expected[1] = 'y';
    EXPECT_TRUE(disk_bytes(path) == expected);
}

// While it lives, every write of this process to a regular file fails, as
// on a full disk: the largest file it may write is 0 bytes.
class FullDisk {
public:
    // The signal is ignored before the limit drops, because its default action ends the process.
    // Only the soft limit is lowered: the hard one stays, so the destructor may raise the soft one
    // again without privileges.
    FullDisk()
    {
        _signal = std::signal(SIGXFSZ, SIG_IGN);   // the write fails instead
        getrlimit(RLIMIT_FSIZE, &_limit);
        rlimit none = _limit;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_FSIZE, &none);
    }
    // Undone in reverse order, so the signal never has its old action back while the limit is
    // still 0.
    ~FullDisk()
    {
        setrlimit(RLIMIT_FSIZE, &_limit);
        std::signal(SIGXFSZ, _signal);
    }
    // A copy would restore the limit and the signal when it went, while the original still counted
    // on them.
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

private:
    rlimit _limit{};
    void (*_signal)(int) = SIG_DFL;
};

TEST(FileDataStore, AFailedWriteIsRaisedByWhatSendsIt)
{
    TempDir dir;
    const std::string path = dir / "full.bin";
    dir.write("full.bin", "");
    const FullDisk full;
    const auto is_write_error = [&](const std::string &text) {
        return text.rfind("[File] Cannot write to file \"" + path + "\" => error code ", 0) == 0;
    };
    {
        FileDataStore store(path, FileDisposition::OPEN_EXISTING, WRITE);
        // The write reports success because the bytes are only held; the failure belongs to the
        // flush below.
        EXPECT_EQ(store.write(0, "abc", 3), 3u);
        std::string text = vko::testing::message_of<vko::DiskError>([&] { store.flush(); });
        EXPECT_TRUE(is_write_error(text)) << text;
        // The bytes that failed are dropped: nothing is left to fail again.
        EXPECT_NO_THROW(store.flush());
        // A write of the full buffer size is sent by write itself, so the error comes without a
        // flush.
        const std::string large(FileDataStore::WRITE_BUFFER_SIZE, 'x');
        text = vko::testing::message_of<vko::DiskError>(
            [&] { store.write(0, large.data(), static_cast<uint32_t>(large.size())); });
        EXPECT_TRUE(is_write_error(text)) << text;
    }
    // The destructor cannot raise; it says so on ERR.
    vko::testing::ChannelCapture errors(vko::ERR);
    {
        // The store goes at the end of this block with three bytes held and the limit still in
        // force, so its destructor meets the failure.
        FileDataStore store(path, FileDisposition::OPEN_EXISTING, WRITE);
        store.write(0, "abc", 3);
    }
    EXPECT_TRUE(is_write_error(errors.text())) << errors.text();
}

// Bytes this process has read through system calls so far.
int64_t bytes_read_by_process() { return io_counter("/proc/self/io", "rchar:"); }

TEST(CachedFileDataStore, ReadsALargeFileInSmallPiecesOneBlockAtATime)
{
    TempDir dir;
    const size_t size = 10 * 1024 * 1024;
    const std::string content = pattern(size, 3);
    dir.write("large.bin", content);
    CachedFileDataStore store(dir / "large.bin", 1024, 64);  // 16 slots of 64 KiB
    EXPECT_EQ(store.slot_count(), 16);
    EXPECT_EQ(store.size(), size);

    const int64_t before = bytes_read_by_process();
    if (before < 0)
        GTEST_SKIP() << "no /proc/self/io";
    // 10 MiB is 160 blocks passing through 16 slots, so slots are reused many times. A block
    // fetched twice would add 65536 bytes and break the upper bound below.
    std::string copy(size, '\0');
    for (size_t p = 0; p < size; p += 1024)
        ASSERT_EQ(store.read(p, copy.data() + p, 1024), 1024u);
    const int64_t read = bytes_read_by_process() - before;
    EXPECT_TRUE(copy == content);
    // Every block came from the file exactly once; the slack is the read of
    // /proc/self/io itself, far below one block.
    EXPECT_GE(read, int64_t(size));
    EXPECT_LT(read, int64_t(size) + 64 * 1024);
}

TEST(CachedFileDataStore, AnyReadPatternGivesTheFileBytes)
{
    TempDir dir;
    const std::string content = pattern(10 * 1024 + 300, 5);  // 11 blocks of 1 KiB, the last short
    dir.write("f.bin", content);
    CachedFileDataStore store(dir / "f.bin", 4, 1);
    EXPECT_EQ(store.slot_count(), 4);
    // One store answers the cases in order, so each starts from the blocks the last one left.
    // Reading 6000 bytes from 3000 touches blocks 2 to 8, seven blocks for four slots.
    struct Case {
        uint64_t position;
        uint32_t count;
    } cases[] = {
        {0, 10}, {1020, 8}, {1024, 1024}, {3000, 6000},      // straddling, whole, more blocks than slots
        {500, 9000}, {10000, 5000}, {10 * 1024 + 299, 1},    // across the end, the last byte
        {10 * 1024 + 300, 1}, {UINT64_MAX - 1, 10}, {5, 0},  // past the end, wrapping, nothing
    };
    for (const Case &c : cases) {
        // UINT64_MAX - 1 plus 10 wraps to 8, but the position is past the content, so nothing is
        // expected. This store answers zero bytes there and does not raise.
        const uint64_t end = std::min<uint64_t>(content.size(), c.position + uint64_t(c.count));
        const std::string expected = c.position < content.size() ? content.substr(c.position, end - c.position) : "";
        EXPECT_EQ(read_all(store, c.position, c.count), expected) << c.position << "+" << c.count;
    }
    std::mt19937 random(11);
    for (int i = 0; i < 2000; ++i) {
        // The position stays inside the file, so substr cannot throw; the length runs from 0 to
        // 2999 and may cross the end.
        const uint64_t p = random() % content.size();
        const uint32_t n = random() % 3000;
        const uint64_t end = std::min<uint64_t>(content.size(), p + n);
        ASSERT_EQ(read_all(store, p, n), content.substr(p, end - p)) << p << "+" << n;
    }
}

TEST(CachedFileDataStore, SmallFilesGetFewerSlotsAndEmptyFilesNone)
{
    TempDir dir;
    // 3071 bytes are two whole blocks and one of 1023, so the count rounds up to 3 slots, not the
    // 16 the cache size allows.
    dir.write("small.bin", pattern(3 * 1024 - 1));
    dir.write("empty.bin", "");
    CachedFileDataStore small(dir / "small.bin", 16, 1);
    EXPECT_EQ(small.slot_count(), 3);
    CachedFileDataStore empty(dir / "empty.bin", 16, 1);
    EXPECT_EQ(empty.slot_count(), 0);
    char buffer[4];
    EXPECT_EQ(empty.read(0, buffer, 4), 0u);
}

TEST(CachedFileDataStore, RefusesConfigurationsWithoutSlotsAndWrites)
{
    TempDir dir;
    dir.write("f.bin", "abc");
    // 1 KiB over 2 KiB gives no slot, and the next three have a zero or negative size. The last
    // would give 1023 slots, but its block of 2097152 KiB is 2147483648 bytes, one more than a
    // 32-bit int holds.
    const int configurations[][2] = {{1, 2}, {4, 0}, {4, -1}, {-8, 4}, {INT32_MAX, INT32_MAX / 1024 + 1}};
    for (auto &c : configurations)
        EXPECT_THROW(CachedFileDataStore(dir / "f.bin", c[0], c[1]), vko::ErrorWithCStack) << c[0] << "/" << c[1];

    CachedFileDataStore store(dir / "f.bin", 4, 1);
    const std::string check = vko::testing::message_of<vko::ErrorWithCStack>([&] { store.write(0, "x", 1); });
    EXPECT_NE(check.find("filedatastore.cpp:"), std::string::npos) << check;
    // From its first space on, the message must be exactly this, so nothing else may follow the
    // source position.
    EXPECT_EQ(check.substr(check.find(' ')), " 0 ");
    const std::string missing =
        vko::testing::message_of<vko::DiskError>([&] { CachedFileDataStore store(dir / "none.bin", 4, 1); });
    EXPECT_EQ(missing.rfind("[File] Cannot open cache \"" + dir / "none.bin" + "\" => error code 2", 0), 0u) << missing;
}

} // namespace

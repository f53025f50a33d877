/*
 * Writes compiled blobs into a directory on disk and constructs the table from them. One test
 * reads a good blob back through the table's accessors. The other gives blobs that are absent,
 * outdated or damaged and compares the error together with the log, which shows how far the loader
 * got.
 */
#include "openal/oggfileinfo.h"

#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "veskox/files/inplace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using openal::OggFileInfo;

constexpr const char *BLOB = "compiled/win32/db/ogg_info.blb";

struct Wave {
    const char *name;
    OggFileInfo::Entry entry;
};

// The table as the data compiler writes it: keys sorted, entries on 8 bytes.
std::string table_bytes(const std::vector<Wave> &waves, uint32_t version = OggFileInfo::VERSION)
{
    vko::InplaceBuffer b(OggFileInfo::TYPE_TAG, version, 81920);
    auto *table = new (b.allocate(sizeof(OggFileInfo::Table), 4)) OggFileInfo::Table{};
    const auto n = static_cast<int32_t>(waves.size());
    vko::InplaceString *keys = table->keys.allocate(n, b);
    OggFileInfo::Entry *entries = table->entries.allocate(n, b);
    for (int32_t i = 0; i < n; ++i) {
        // Names are stored in the order given, so the caller has to list them sorted.
        keys[i].assign(waves[i].name, b);
        entries[i] = waves[i].entry;
    }
    // The length is passed because the blob contains zero bytes.
    return std::string(b.begin(), b.used());
}

class OggFileInfoTest : public ::testing::Test {
protected:
    // The error cases expect the loader to try a compile, so that has to be switched on.
    void SetUp() override { vko::inplace::set_compile_on_demand(true); }

    // What constructing the table raises, with what it logged.
    std::string construction_error()
    {
        // Capturing starts before the construction, because the log lines are written while the
        // constructor runs.
        testing::internal::CaptureStderr();
        const std::string message = vko::testing::message_of([] { OggFileInfo info; });
        return message + " | " + testing::internal::GetCapturedStderr();
    }

    vko::testing::DiskVFS files;
};

TEST_F(OggFileInfoTest, TheCompiledTableIsUsedWhereItLies)
{
    // Sorted by bytes, capitals come before small letters, so "Zeta" precedes "alpha".
    files.dir.write(BLOB, table_bytes({{"Zeta", {1000, 44100, 2, 44100}}, {"alpha", {20, 5, 1, 22050}}}));
    {
        OggFileInfo info;
        EXPECT_EQ(OggFileInfo::instance(), &info);
        ASSERT_NE(info.table(), nullptr);
        const OggFileInfo::Table &t = *info.table();
        ASSERT_EQ(t.keys.size(), 2);
        EXPECT_STREQ(t.keys.data(info.blob())[0].c_str(info.blob()), "Zeta");
        EXPECT_STREQ(t.keys.data(info.blob())[1].c_str(info.blob()), "alpha");
        const OggFileInfo::Entry &e = t.entries.data(info.blob())[0];
        EXPECT_EQ(e.size, 1000u);
        EXPECT_EQ(e.frames, 44100);
        EXPECT_EQ(e.channels, 2);
        EXPECT_EQ(e.rate, 44100);
    }
    // The inner scope has destroyed the table by now, which must withdraw the instance before a
    // second one is constructed.
    EXPECT_EQ(OggFileInfo::instance(), nullptr);

    // A table of no waves is only its header.
    files.dir.write(BLOB, std::string(vko::InplaceBuffer(OggFileInfo::TYPE_TAG, 0, 16).begin(), 16));
    // The 16 bytes are no more than a header, so the blob is accepted but yields no table.
    OggFileInfo empty;
    EXPECT_EQ(empty.table(), nullptr);
}

TEST_F(OggFileInfoTest, TheRunTimeNeverBuildsTheTable)
{
    // Starts from a well-formed table, so the shifted offset is its only damage.
    std::string unaligned = table_bytes({{"a", {1, 1, 1, 1}}});
    unaligned[28] += 4;  // the entries' offset, off its 8-byte boundary
    struct Case {
        const char *name;
        std::string blob;
        bool source;
        const char *error;
    };
    // Without a source the attempt to compile ends at opening it. Only the case with a source
    // reaches the compile step of the table itself, which throws its own message.
    const Case cases[] = {
        {"no table, no source", "", false,
         "collections/inplace:134 in Could not open source db/ogg_info.dat | "
         "Compiling db/ogg_info.dat -> compiled/win32/db/ogg_info.blb\n"},
        {"newer source", table_bytes({}), true,
         "Internal error, ogg file should have been compiled already | "
         "Compiling db/ogg_info.dat -> compiled/win32/db/ogg_info.blb\n"},
        {"other version", table_bytes({}, 1), false,
         "collections/inplace:134 in Could not open source db/ogg_info.dat | "
         "Compiling db/ogg_info.dat -> compiled/win32/db/ogg_info.blb\n"},
        {"damaged", unaligned, false,
         "collections/inplace:134 in Could not open source db/ogg_info.dat | "
         "[Inplace] Refused the blob compiled/win32/db/ogg_info.blb: its records reach outside it\n"
         "Compiling db/ogg_info.dat -> compiled/win32/db/ogg_info.blb\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case wrote, so a case without a blob or source really has
        // none.
        std::filesystem::remove_all(files.dir / "compiled");
        std::filesystem::remove_all(files.dir / "db");
        if (!c.blob.empty()) {
            files.dir.write(BLOB, c.blob);
            // Makes the blob older than a source written just after it, which is what calls for a
            // compile.
            files.set_age(BLOB, -100);
        }
        if (c.source)
            files.dir.write("db/ogg_info.dat", "");
        EXPECT_EQ(construction_error(), c.error);
        // A constructor that throws must not leave an instance, or the next case would start with
        // one.
        EXPECT_EQ(OggFileInfo::instance(), nullptr);
    }
}

} // namespace

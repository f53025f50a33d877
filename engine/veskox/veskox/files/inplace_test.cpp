/*
 * Checks how compiled blobs are named, loaded and rebuilt, against a real directory tree that is
 * read and written through the virtual file system. The naming tests are plain tables; the loading
 * tests share a fixture that turns a text source into a small sample record, captures what the
 * load logs and counts how often the compile step ran. Most tests first arrange a source and a
 * blob by content, age and version, then load and compare the log, the count and the record. A
 * second, silent load shows that the file now on disk is accepted. The switch for compiling on
 * demand is process-wide, so the fixture resets it around each test.
 */
#include "veskox/files/inplace.h"

#include "tests/support/diskvfs.h"
#include "tests/support/errortext.h"
#include "tests/support/inplacesample.h"
#include "veskox/files/archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vko::InplaceBlob;
using vko::testing::InplaceSample;

TEST(InplaceNames, CompiledNamesReplaceTheExtensionUnderThePlatformDirectory)
{
    using Name = std::string (*)(const std::string &, int);
    // The three functions have one signature, so a plain function pointer lets a single table
    // cover them all. The rows also fix the path clean-up: in "/data//units\\tank.xml" the leading
    // separator is dropped, the doubled one becomes one, and both kinds end up as a backslash.
    // Platforms 0, 1 and 2 select win32, x360 and ps3.
    struct Case {
        Name name;
        const char *path;
        int platform;
        const char *result;
    };
    const Case cases[] = {
        {vko::inplace::xmb_name, "data/x.xml", 0, "compiled\\win32\\data\\x.xmb"},
        {vko::inplace::xmb_name, "/data//units\\tank.xml", 0, "compiled\\win32\\data\\units\\tank.xmb"},
        {vko::inplace::xmb_name, "x.xml", 1, "compiled\\x360\\x.xmb"},
        {vko::inplace::xmb_name, "a/b.xml", 2, "compiled\\ps3\\a\\b.xmb"},
        // Only the four characters from the last '.' are compared.
        {vko::inplace::xmb_name, "x.xmlz", 0, "compiled\\win32\\x.xmb"},
        {vko::inplace::bdb_name, "db/index.xml", 0, "compiled\\win32\\db\\index.bdb"},
        {vko::inplace::bdb_name, "index.xml", 2, "compiled\\ps3\\index.bdb"},
        {vko::inplace::blob_name, "data/fonts/a.fnt", 0, "compiled\\win32\\data\\fonts\\a.blb"},
        {vko::inplace::blob_name, "/db//ogg_info.dat", 1, "compiled\\x360\\db\\ogg_info.blb"},
        {vko::inplace::blob_name, "a.blob", 0, "compiled\\win32\\a.blb"},
        {vko::inplace::blob_name, "v1.2/abc", 0, "compiled\\win32\\v1.blb"},  // the last '.' of the path
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.name(c.path, c.platform), c.result);
    }
}

TEST(InplaceNames, OtherNamesFailTheCheck)
{
    using Name = std::string (*)(const std::string &, int);
    // The whole message is compared, including the place and the text of the failed condition, so
    // editing a check in the loader means editing this table too. The extension is compared by
    // case, which is why "x.XML" fails. For "a.bl" the result "a.blb" has 5 characters against 4
    // in the source, so the size check refuses it.
    struct Case {
        Name name;
        const char *path;
        const char *message;
    };
    const Case cases[] = {
        {vko::inplace::xmb_name, "abc", "collections/inplace:53 pos != std::string::npos xml file name does not end in .xml"},
        {vko::inplace::xmb_name, "x.XML",
         "collections/inplace:54 path.compare(pos, 4, \".xml\") == 0 xml file name does not end in .xml"},
        {vko::inplace::bdb_name, "abc", "collections/inplace:68 pos != std::string::npos xml file name does not end in .xml"},
        {vko::inplace::bdb_name, "a.xm",
         "collections/inplace:69 path.compare(pos, 4, \".xml\") == 0 xml file name does not end in .xml"},
        {vko::inplace::blob_name, "abc", "collections/inplace:35 pos != std::string::npos "},
        // a.blb would be longer than the source.
        {vko::inplace::blob_name, "a.b", "collections/inplace:37 blob.size() <= source.size() "},
        {vko::inplace::blob_name, "a.bl", "collections/inplace:37 blob.size() <= source.size() "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The returned name is dropped, since only the raised message matters here.
        EXPECT_EQ(vko::testing::message_of([&] { c.name(c.path, 0); }), c.message);
    }
}

// A data tree whose "things" are compiled from text: one word a line.
class InplaceLoadTest : public ::testing::Test {
protected:
    // The two constants belong together: the second is the blob name of the first on platform 0,
    // written with forward slashes as the log prints it.
    static constexpr const char *SOURCE = "data/things/a.txt";
    static constexpr const char *BLOB = "compiled/win32/data/things/a.blb";

    // Set before and after each test, because one left switched off would change how every later
    // test in the process loads its blobs.
    void SetUp() override { vko::inplace::set_compile_on_demand(true); }
    void TearDown() override { vko::inplace::set_compile_on_demand(true); }

    static vko::InplaceBuffer compile_words(vko::Archive &source, uint32_t version)
    {
        // Reads up to the end of the source, one word a line, so "tank\njeep\n" gives two words.
        // The first word is also the title, and an empty source gets an empty title instead of
        // reading words[0] from an empty vector.
        std::vector<std::string> words;
        while (source.position() < source.size()) {
            std::string line;
            source.read_line(line);
            words.push_back(line);
        }
        return vko::testing::build_sample(version, words, words.empty() ? "" : words[0], 2);
    }

    // Loads the blob; answers what the load logged and keeps the blob.
    std::string load(uint32_t version = 1)
    {
        ++loads;
        testing::internal::CaptureStderr();
        try {
            blob = vko::inplace::load_blob<InplaceSample>(
                SOURCE, version, [&](vko::Archive &in) {
                    // Counted here and not in compile_words, so the number says how often the
                    // loader itself asked for a compile.
                    ++compiles;
                    return compile_words(in, version);
                });
        } catch (...) {
            // The capture has to be ended on this way out too: gtest allows one stderr capture at
            // a time, and the next load would otherwise fail on starting its own. The text is
            // dropped because the caller looks at the exception.
            testing::internal::GetCapturedStderr();
            throw;
        }
        return testing::internal::GetCapturedStderr();
    }

    std::string contents() const { return vko::testing::describe(blob.root<InplaceSample>(), blob); }

    vko::testing::DiskVFS files;
    InplaceBlob blob;
    int loads = 0;
    int compiles = 0;
};

TEST_F(InplaceLoadTest, TheFirstLoadCompilesTheSourceAndTheNextReadsTheBlob)
{
    files.dir.write(SOURCE, "tank\njeep\n");
    EXPECT_EQ(load(), "Compiling data/things/a.txt -> compiled/win32/data/things/a.blb\n");
    const std::string expected = "title \"tank\"\nvalues 4.000000 4.000000\nnames \"tank\" \"jeep\"\n"
                                 "entries 0=\"tank\" 1=\"jeep\"\ngroups [ ] [ 0 ]\n";
    EXPECT_EQ(contents(), expected);
    ASSERT_TRUE(files.dir.exists(BLOB));
    // The file must match the blob in memory byte for byte, so a later read gives the same record
    // as the compile did.
    EXPECT_EQ(files.dir.read(BLOB), std::string(blob.begin(), blob.size()));
    // Nothing but the blob is left behind.
    size_t written = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(files.dir / "compiled"))
        written += entry.is_regular_file();
    EXPECT_EQ(written, 1u);

    // An empty log and an unchanged count together show that this load took the blob from disk.
    EXPECT_EQ(load(), "");
    EXPECT_EQ(compiles, 1);
    EXPECT_EQ(contents(), expected);
}

TEST_F(InplaceLoadTest, ANewerSourceOrAnotherVersionIsCompiledAgain)
{
    // Ages are relative, and the larger one is the newer: a source at -50 with a blob at -100 is
    // compiled again, while equal ages count as current. A differing version forces a compile even
    // when the blob is the newer file, as in the last row.
    struct Case {
        const char *name;
        int source_age, blob_age;
        uint32_t version;
        bool compiles;
    };
    const Case cases[] = {
        {"current", -100, -50, 1, false},
        {"same time", -100, -100, 1, false},
        {"touched source", -50, -100, 1, true},
        {"other version", -100, -50, 2, true},
        {"other version, blob newer", -100, 100, 7, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        files.dir.write(SOURCE, "one\ntwo\n");
        // The blob on disk holds one name and the source two words, so the number of names in the
        // loaded record tells which of them it came from.
        files.dir.write(BLOB, vko::testing::bytes_of(vko::testing::build_sample(1, {"old"}, "old", 0)));
        files.set_age(SOURCE, c.source_age);
        files.set_age(BLOB, c.blob_age);
        // The fixture lives through all rows and its count keeps growing, so each row looks at the
        // difference.
        const int before = compiles;
        load(c.version);
        EXPECT_EQ(compiles - before, c.compiles ? 1 : 0);
        EXPECT_EQ(blob.header().version, c.compiles ? c.version : 1u);
        EXPECT_EQ(blob.root<InplaceSample>().names.size(), c.compiles ? 2 : 1);
        // What was compiled is what the next load reads.
        EXPECT_EQ(load(c.version), "");
    }
}

TEST_F(InplaceLoadTest, DamagedBlobsAreCompiledAgain)
{
    // One sound blob with two names is the base of every damaged variant, so each row differs from
    // it in a single way.
    const std::string good = vko::testing::bytes_of(vko::testing::build_sample(1, {"old", "older"}, "old", 2));
    struct Case {
        const char *name;
        std::string bytes;
        const char *fault;
    };
    std::string garbled = good;
    // The count now claims far more than the two names stored, while the header and the file size
    // stay sound. Only the check of the records can notice this.
    garbled[24] = '\x7f';  // the names' count
    // Each row is caught by a different check: cutting 3 bytes leaves a used size larger than the
    // file, 9 bytes cannot even hold the header, and the garbled count passes both of these.
    const Case cases[] = {
        {"truncated", good.substr(0, good.size() - 3), "its used size lies outside the file"},
        {"short", good.substr(0, 9), "shorter than its header"},
        {"garbled", garbled, "its records reach outside it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        files.dir.write(SOURCE, "new\n");
        files.dir.write(BLOB, c.bytes);
        // Makes the source older than the blob just written, so that its age cannot be the reason
        // for compiling.
        files.set_age(SOURCE, -100);
        const std::string log = load();
        // The refusal is logged before the compile line, and the load still succeeds with the new
        // content.
        EXPECT_EQ(log, std::string("[Inplace] Refused the blob compiled/win32/data/things/a.blb: ") + c.fault +
                           "\nCompiling data/things/a.txt -> compiled/win32/data/things/a.blb\n");
        EXPECT_EQ(blob.root<InplaceSample>().names.size(), 1);
        // Silence here means the damaged file was replaced on disk and not merely bypassed in
        // memory.
        EXPECT_EQ(load(), "");
    }
}

TEST_F(InplaceLoadTest, ABlobWithoutItsSourceIsReadAsItIs)
{
    // No source is written in this test, so a current blob has to load without one.
    files.dir.write(BLOB, vko::testing::bytes_of(vko::testing::build_sample(1, {"kept"}, "kept", 0)));
    EXPECT_EQ(load(), "");
    EXPECT_EQ(contents(), "title \"kept\"\nvalues 4.000000\nnames \"kept\"\nentries 0=\"kept\"\ngroups\n");

    // Without its source a blob that must be compiled again cannot be.
    EXPECT_EQ(vko::testing::message_of([&] { load(2); }),
              "collections/inplace:134 in Could not open source data/things/a.txt");
    std::filesystem::remove(files.dir / BLOB);
    EXPECT_EQ(vko::testing::message_of([&] { load(); }),
              "collections/inplace:134 in Could not open source data/things/a.txt");
}

TEST_F(InplaceLoadTest, ACompileThatFailsWritesNothing)
{
    files.dir.write(SOURCE, "x\n");
    // Captured by hand because this test calls the loader directly, with a compile function that
    // throws, and not through load().
    testing::internal::CaptureStderr();
    const std::string message = vko::testing::message_of([] {
        vko::inplace::load_blob<InplaceSample>(SOURCE, 0, [](vko::Archive &) -> vko::InplaceBuffer {
            throw vko::ErrorWithCStack("Internal error, ogg file should have been compiled already");
        });
    });
    testing::internal::GetCapturedStderr();
    // The exception of the compile function reaches the caller with its text unchanged.
    EXPECT_EQ(message, "Internal error, ogg file should have been compiled already");
    // Not even the directory may appear, so it must not be created before the compile has
    // succeeded.
    EXPECT_FALSE(files.dir.exists("compiled"));
}

TEST_F(InplaceLoadTest, WithoutCompilingOnDemandTheBlobIsTakenAsItIs)
{
    vko::inplace::set_compile_on_demand(false);
    // With neither file present the error names the blob; with compiling on demand the same
    // situation complains about the source.
    EXPECT_EQ(vko::testing::message_of([&] { load(); }),
              "collections/inplace:98 blob_archive Cannot open blob compiled/win32/data/things/a.blb");

    // A source without its blob is compiled for this run only.
    files.dir.write(SOURCE, "new\n");
    EXPECT_EQ(load(), "Compiling data/things/a.txt -> compiled/win32/data/things/a.blb\n");
    EXPECT_EQ(compiles, 1);
    EXPECT_EQ(blob.root<InplaceSample>().names.size(), 1);
    // The compiled blob exists in memory only, so another load without a blob file would compile
    // again.
    EXPECT_FALSE(files.dir.exists("compiled"));

    // Neither the newer source nor the version is looked at.
    files.dir.write(BLOB, vko::testing::bytes_of(vko::testing::build_sample(5, {"old"}, "old", 0)));
    // The blob is now both older than the source and of version 5 where 1 is asked for. Either
    // would force a compile if compiling on demand were on.
    files.set_age(BLOB, -100);
    EXPECT_EQ(load(1), "");
    EXPECT_EQ(compiles, 1);
    EXPECT_EQ(blob.header().version, 5u);

    // These 11 bytes are too few for a header. The source is still there, but a refused blob
    // raises here and is not replaced by a compile.
    files.dir.write(BLOB, "broken blob");
    EXPECT_EQ(vko::testing::message_of([&] { load(); }),
              "[Inplace] Refused the blob compiled/win32/data/things/a.blb: shorter than its header");
}

// A blob written with the addresses of its build is used as it is, its
// addresses made offsets, whether or not blobs are compiled on demand.
TEST_F(InplaceLoadTest, ABlobWithABaseIsReadThroughOffsets)
{
    const std::string offsets = vko::testing::bytes_of(vko::testing::build_sample(1, {"kept"}, "kept", 2));
    // The same blob as the one in offsets, but stored with addresses counted from a base of
    // 0x10000000.
    files.dir.write(BLOB, vko::testing::with_addresses(offsets, 0x10000000));
    for (bool on_demand : {true, false}) {
        SCOPED_TRACE(on_demand);
        vko::inplace::set_compile_on_demand(on_demand);
        EXPECT_EQ(load(), "");
        EXPECT_EQ(compiles, 0);
        // Base 0 marks a blob whose addresses are offsets. The comparison below shows that the
        // whole blob, and not just its header, was brought to the form it would have had without a
        // base.
        EXPECT_EQ(blob.header().base, 0u);
        EXPECT_EQ(std::string(blob.begin(), blob.size()), offsets);
        EXPECT_EQ(contents(), "title \"kept\"\nvalues 4.000000\nnames \"kept\"\nentries 0=\"kept\"\ngroups [ ] [ 0 ]\n");
    }
}

TEST_F(InplaceLoadTest, OpenBlobReadsTheWholeFile)
{
    // The four extra bytes lie behind the used size. They must come back with the rest, and
    // validation accepts them: a file may be longer than its used size, but not shorter.
    const std::string bytes = vko::testing::bytes_of(vko::testing::build_sample(1, {"a"}, "a", 1)) + "tail";
    files.dir.write("b.blb", bytes);
    const InplaceBlob read = vko::inplace::open_blob("b.blb");
    EXPECT_EQ(std::string(read.begin(), read.size()), bytes);
    EXPECT_TRUE(read.validate<InplaceSample>());
    files.dir.write("empty.blb", "");
    // An empty file opens without raising, and the fault shows only when the header is asked for.
    // Callers of open_blob therefore have to check the result themselves.
    EXPECT_STREQ(vko::inplace::open_blob("empty.blb").header_fault(), "shorter than its header");
}

} // namespace

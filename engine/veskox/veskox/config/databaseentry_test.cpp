/*
 * Exercises resource entries from end to end: how a path is built and classified, how custom data
 * is cloned and freed, how the index element and the binary record are read and written, and how
 * entries order in a set. SampleData serves as the custom data of the type "sample"; tests that
 * need it register its creator themselves, so each can run alone. The record tests depend on an
 * order of calls: all entries collect their strings into one pool, then write, and reading uses
 * that same pool. Apart from records cut short, expected errors are matched on their whole text,
 * so rewording a message breaks a test.
 */
#include "veskox/config/databaseentry.h"

#include "tests/support/databasetesting.h"
#include "tests/support/errortext.h"
#include "tests/support/memoryarchive.h"
#include "veskox/config/node.h"
#include "veskox/files/archive.h"
#include "veskox/utility/error.h"
#include "veskox/xml/stringpool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using vko::DatabaseEntry;
using vko::idstring;
using vko::testing::letter_entry;
using vko::testing::message_of;
using vko::testing::props;

// Custom data of the test type "sample": a name read from a child element,
// written as one pool index. Counts live copies to show ownership.
class SampleData : public DatabaseEntry::CustomData {
public:
    SampleData() { ++alive; }
    // Written out because a defaulted copy constructor would not count itself, while the
    // destructor would still subtract: each clone would then leave alive one too low.
    SampleData(const SampleData &other) : CustomData(other), label(other.label), children(other.children) { ++alive; }
    ~SampleData() override { --alive; }
    std::unique_ptr<CustomData> clone() const override { return std::make_unique<SampleData>(*this); }
    void read_child(const vko::Node &child) override
    {
        // Names pile up in document order, but the label is overwritten by each child, so the last
        // one wins. A test can thus tell both that every child arrived and in which order.
        children.push_back(child.name().s());
        label = child.parameter_idstring(idstring("label"));
    }
    void collect_strings(vko::StringPool &pool) const override { pool.add(label); }
    void write_binary(vko::Archive &archive, vko::StringPool &pool) const override
    {
        // Adds the label again to learn its index. The 4 bytes written here must match what
        // read_binary takes, or the next record in the archive would be read from the wrong
        // position.
        const uint32_t index = static_cast<uint32_t>(pool.add(label));
        archive.checked_write(&index, 4);
    }
    void read_binary(vko::Archive &archive, vko::StringPool &pool) override
    {
        label = DatabaseEntry::read_string(archive, pool);
    }

    static std::unique_ptr<CustomData> create() { return std::make_unique<SampleData>(); }
    // Never reset, as other tests may have used it before: compare it with a count taken at the
    // start of the test, not with zero.
    static inline int alive = 0;

    idstring label;
    std::vector<std::string> children;
};

// Null when the entry has no custom data or data of another class, so assert on the result before
// using it where the data comes from a reader.
SampleData *sample_of(const DatabaseEntry &entry) { return dynamic_cast<SampleData *>(entry.custom_data()); }

TEST(DatabaseEntryPaths, FlatAndLetterFormsWithOriginAndSuffix)
{
    const DatabaseEntry rock = letter_entry("texture", "rock", props({{"platform", "win32"}}), "dds");
    // A copy, so that the origin set on it leaves rock without one; the letter form case still
    // expects rock's path to start at "texture".
    DatabaseEntry merged(rock);
    merged.set_origin(idstring("db"));
    struct Case {
        const char *what;
        std::string actual, expected;
    };
    // For rock the suffix is "_win32" and the letter "r", which gives "texture/r/rock_win32.dds".
    // All actual texts are computed while the table is built, so an error raised by one case ends
    // the test before anything is compared.
    const Case cases[] = {
        {"flat form", DatabaseEntry::flat_path(rock.type(), rock.name(), rock.properties(), rock.extension()),
         "texture/rock_win32.dds"},
        {"letter form", rock.path(), "texture/r/rock_win32.dds"},
        {"origin first", merged.path(), "db/texture/r/rock_win32.dds"},
        {"an empty extension ends in a dot",
         DatabaseEntry::flat_path(idstring("unit"), idstring("scout"), {}, idstring()), "unit/scout."},
        {"keys order by text and never show",
         DatabaseEntry::property_suffix(props({{"quality", "high"}, {"platform", "win32"}})), "_win32_high"},
        {"insertion order does not matter",
         DatabaseEntry::property_suffix(props({{"platform", "win32"}, {"quality", "high"}})), "_win32_high"},
        {"no properties, no suffix", DatabaseEntry::property_suffix({}), ""},
        {"the first byte as it is",
         DatabaseEntry::letter_path(idstring("unit"), idstring("Scout"), {}, idstring("unit")),
         "unit/S/Scout.unit"},
        {"describe is the path", rock.describe(), "texture/r/rock_win32.dds"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.actual, c.expected);
    }
}

// The entry's own fields give two standard forms, "texture/rock_win32.dds" and
// "texture/r/rock_win32.dds". A text that equals neither, because of "_001" or because it is
// empty, is explicit. Whatever the kind, path() must give back exactly the text that was set.
TEST(DatabaseEntryPaths, SetPathKeepsStandardFormsAsKindsOnly)
{
    struct Case {
        const char *text;
        DatabaseEntry::PathKind kind;
    };
    const Case cases[] = {
        {"texture/r/rock_win32.dds", DatabaseEntry::PATH_LETTER},
        {"texture/rock_win32.dds", DatabaseEntry::PATH_FLAT},
        {"texture/r/rock_win32_001.dds", DatabaseEntry::PATH_EXPLICIT},
        {"", DatabaseEntry::PATH_EXPLICIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // A new entry for each text: the origin set at the end of a round would otherwise stand in
        // front of the next path.
        DatabaseEntry entry(idstring("texture"), idstring("rock"), props({{"platform", "win32"}}), idstring("dds"),
                            c.text);
        EXPECT_EQ(entry.path_kind(), c.kind);
        EXPECT_EQ(entry.path(), c.text);
        // An origin may hold slashes itself and goes in front whole, joined by one slash. With the
        // empty text the path is therefore "dlc/pack/".
        entry.set_origin(idstring("dlc/pack"));
        EXPECT_EQ(entry.path(), std::string("dlc/pack/") + c.text);
    }
}

TEST(DatabaseEntryPaths, EntriesWithoutNameOrPathRaise)
{
    const DatabaseEntry empty;
    EXPECT_FALSE(empty.valid());
    EXPECT_EQ(empty.path_kind(), DatabaseEntry::PATH_NONE);
    EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { (void)empty.path(); }),
              "config/database:218 false unhandled enum");
    // Both ways to the letter form raise the same error. The constructor gets there because
    // "unit/x.unit" differs from the flat form "unit/.unit", so the letter form is tried next and
    // finds no first byte.
    const std::string empty_name = "config/database:289 name.s().size() != 0 attempt to construct path on empty name";
    EXPECT_EQ(message_of<vko::ErrorWithCStack>(
                  [] { DatabaseEntry(idstring("unit"), idstring(), {}, idstring("unit"), "unit/x.unit"); }),
              empty_name);
    EXPECT_EQ(message_of<vko::ErrorWithCStack>(
                  [] { (void)DatabaseEntry::letter_path(idstring("unit"), idstring(), {}, idstring("unit")); }),
              empty_name);
    // The flat form needs no name: it is matched before the letter form.
    const DatabaseEntry nameless(idstring("unit"), idstring(), {}, idstring("unit"), "unit/.unit");
    // The kind and validity are independent: a path can be classified while valid(), which looks
    // at the name alone, still answers false.
    EXPECT_EQ(nameless.path_kind(), DatabaseEntry::PATH_FLAT);
    EXPECT_FALSE(nameless.valid());
}

TEST(DatabaseEntryCopies, CustomDataIsClonedAndOwned)
{
    DatabaseEntry::register_custom_data(idstring("sample"), &SampleData::create);
    // Taken before the inner block, whose end destroys every entry made in it; the count after it
    // must be back at this value, or a clone has leaked.
    const int before = SampleData::alive;
    {
        DatabaseEntry source = letter_entry("sample", "a", {}, "x");
        source.set_custom_data(SampleData::create());
        sample_of(source)->label = idstring("original");
        {
            DatabaseEntry copy(source);
            ASSERT_NE(sample_of(copy), nullptr);
            EXPECT_NE(sample_of(copy), sample_of(source));
            sample_of(copy)->label = idstring("changed");
            // One for the source and one for the copy. A shared pointer to the same data would
            // give one, and the changed label would show up in the source.
            EXPECT_EQ(SampleData::alive, before + 2);
        }
        EXPECT_EQ(sample_of(source)->label, idstring("original"));
        DatabaseEntry assigned;
        // Assignment must clone like the copy constructor does, and carry the path kind along, as
        // the path check below shows.
        assigned = source;
        EXPECT_EQ(sample_of(assigned)->label, idstring("original"));
        EXPECT_EQ(assigned.path(), "sample/a/a.x");
        EXPECT_FALSE(assigned.script_owned());
        // The script copy is a temporary that dies at the end of this statement, and its clone
        // with it, so it does not disturb the final count.
        EXPECT_TRUE(source.script_copy()->script_owned());
    }
    EXPECT_EQ(SampleData::alive, before);
}

TEST(DatabaseEntryIndexElement, ReadsPropertiesSortedAndHandsOtherChildrenToCustomData)
{
    DatabaseEntry::register_custom_data(idstring("sample"), &SampleData::create);
    vko::Node element;
    // The path counts as the letter form only because the suffix takes values by key text:
    // "aa_language" comes before "zz_platform", giving "_fr_w", although the file lists the
    // platform first.
    vko::Node::parse(element, "<entry type=\"sample\" name=\"rock\" extension=\"dds\" path=\"sample/r/rock_fr_w.dds\">"
                              "<property key=\"zz_platform\" value=\"w\"/>"
                              "<first label=\"one\"/>"
                              "<property key=\"aa_language\" value=\"fr\"/>"
                              "<property value=\"keyless\"/>"
                              "<second label=\"two\"/>"
                              "</entry>");
    DatabaseEntry entry;
    entry.read_index_node(element);
    // Of the five children two become properties and two go to the custom data. The property
    // without a key is dropped: it is neither counted here nor handed on as a foreign child.
    EXPECT_EQ(entry.num_properties(), 2u);
    // The stored list follows the order of the key handles, not that of the texts, so the test
    // does not say which key comes first.
    EXPECT_LT(entry.property_key(0), entry.property_key(1));
    EXPECT_EQ(entry.property(idstring("aa_language")), idstring("fr"));
    // The path is the letter form: kept as a kind.
    EXPECT_EQ(entry.path_kind(), DatabaseEntry::PATH_LETTER);
    ASSERT_NE(sample_of(entry), nullptr);
    EXPECT_EQ(sample_of(entry)->children, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(sample_of(entry)->label, idstring("two"));

    vko::Node bare;
    vko::Node::parse(bare, "<entry type=\"unit\" name=\"scout\" extension=\"unit\"><ignored/></entry>");
    // Reading into an entry already filled must replace its content: the sample data and both
    // properties of the first element have to be gone afterwards.
    entry.read_index_node(bare);
    EXPECT_EQ(entry.custom_data(), nullptr);
    EXPECT_EQ(entry.num_properties(), 0u);
    // No path attribute: an explicit empty path.
    EXPECT_EQ(entry.path_kind(), DatabaseEntry::PATH_EXPLICIT);
    EXPECT_EQ(entry.path(), "");

    vko::Node written;
    // The entry holds only a kind, yet the element carries the path in full, so that a reader can
    // classify it again. The empty extension leaves the final dot.
    letter_entry("unit", "scout", props({{"platform", "win32"}}), "").write_index_node(written);
    // All four attributes, even an empty extension, then one element per property.
    EXPECT_EQ(written.to_xml(), "<entry type=\"unit\" name=\"scout\" extension=\"\" path=\"unit/s/scout_win32.\">\n"
                                "    <property key=\"platform\" value=\"win32\"/>\n"
                                "</entry>\n");
}

TEST(DatabaseEntryRecord, BinaryRecordRoundTripsEveryField)
{
    DatabaseEntry::register_custom_data(idstring("sample"), &SampleData::create);
    // "moved" is neither standard form of this entry, so the record has to carry the text itself;
    // the second entry covers the case where the kind is enough.
    DatabaseEntry explicit_path(idstring("sample"), idstring("rock"), props({{"platform", "win32"}}), idstring("dds"),
                                "moved");
    explicit_path.set_origin(idstring("core/coredb"));
    explicit_path.set_custom_data(SampleData::create());
    sample_of(explicit_path)->label = idstring("albedo");
    const DatabaseEntry letter = letter_entry("unit", "scout", {}, "unit");

    vko::StringPool pool(4);
    // Both entries collect before either writes, since the records hold pool indices rather than
    // texts.
    explicit_path.collect_strings(pool);
    letter.collect_strings(pool);
    vko::Archive out = vko::testing::writable_archive();
    explicit_path.write_binary(out, pool);
    const uint64_t first_size = out.size();
    // Follows the first record without any separator: the reader must consume exactly the bytes
    // written for the first, or the second starts in the wrong place.
    letter.write_binary(out, pool);
    // Four indices, the kind, length 6 and "moved" with its zero, one property, one custom index.
    EXPECT_EQ(first_size, 16u + 1 + 4 + 6 + 4 + 8 + 4);
    const std::string bytes = vko::testing::archive_bytes(out);
    // Offset 17 is past four indices of 4 bytes and the kind byte; the 10 bytes are the length and
    // the 6 bytes of text. The explicit size is needed because the literal contains zeros, at
    // which a plain string would end.
    EXPECT_EQ(bytes.substr(17, 10), std::string("\x06\0\0\0moved\0", 10));

    vko::Archive in = vko::testing::file_archive(bytes, "record");
    DatabaseEntry read_explicit, read_letter;
    read_explicit.read_binary(in, pool);
    read_letter.read_binary(in, pool);
    EXPECT_EQ(read_explicit.path(), "core/coredb/moved");
    EXPECT_EQ(read_explicit.path_kind(), DatabaseEntry::PATH_EXPLICIT);
    EXPECT_TRUE(read_explicit.properties().same_pairs(explicit_path.properties()));
    ASSERT_NE(sample_of(read_explicit), nullptr);
    EXPECT_EQ(sample_of(read_explicit)->label, idstring("albedo"));
    EXPECT_EQ(read_letter.path(), "unit/s/scout.unit");
    // No text was stored for this kind: the path checked above was rebuilt from type, name and
    // extension.
    EXPECT_EQ(read_letter.path_kind(), DatabaseEntry::PATH_LETTER);
    EXPECT_EQ(read_letter.custom_data(), nullptr);
}

TEST(DatabaseEntryRecord, CorruptRecordsRaiseTheEngineError)
{
    // Ends up with two strings, "unit" at 0 and the empty text at 1, so 2 is the smallest index to
    // be refused.
    vko::StringPool pool(4);
    pool.add(std::string("unit"));
    pool.add(std::string(""));
    const auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); };
    // Four valid indices, so that a case built on this fails only at what it appends.
    const std::string head = u32(0) + u32(0) + u32(1) + u32(1);
    struct Case {
        const char *what;
        std::string bytes;
        const char *message;
    };
    // After the kind byte 1 the property count follows at once; after 2 a path length and its text
    // come first. The length includes the terminating zero, so even an empty path has length 1 and
    // 0 is corrupt. In the last case 0x40000000 pairs of 8 bytes make 2^33 bytes, which is 0 in 32
    // bits: a check that multiplied in that width would let the count pass.
    const Case cases[] = {
        {"string index beyond the pool", u32(0) + u32(2) + u32(1) + u32(1) + "\x01" + u32(0),
         "Corrupt database index record: string 2 of a pool of 2"},
        {"property key beyond the pool", head + "\x01" + u32(1) + u32(0) + u32(7),
         "Corrupt database index record: string 7 of a pool of 2"},
        {"path length zero", head + "\x02" + u32(0), "Corrupt database index record: path text of 0 bytes"},
        {"path longer than the file", head + "\x02" + u32(100) + "abc",
         "Corrupt database index record: path text of 100 bytes"},
        {"path without its zero", head + "\x02" + u32(3) + "abc" + u32(0),
         "Corrupt database index record: path text without its terminating zero"},
        {"more properties than bytes", head + "\x01" + u32(0x40000000),
         "Corrupt database index record: 1073741824 properties"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        vko::Archive in = vko::testing::file_archive(c.bytes, "record");
        DatabaseEntry entry;
        EXPECT_EQ(message_of<vko::ErrorWithCStack>([&] { entry.read_binary(in, pool); }), c.message);
    }
    // A record cut short raises the archive's own error, whatever its type.
    const std::string good = head + "\x02" + u32(3) + std::string("ab\0", 3) + u32(0);
    for (size_t cut = 0; cut < good.size(); ++cut) {
        vko::Archive in = vko::testing::file_archive(good.substr(0, cut), "record");
        DatabaseEntry entry;
        EXPECT_ANY_THROW(entry.read_binary(in, pool)) << cut;
    }
    // The uncut record must read well, which proves that the errors above came from the cuts and
    // not from the record.
    vko::Archive whole = vko::testing::file_archive(good, "record");
    DatabaseEntry entry;
    entry.read_binary(whole, pool);
    EXPECT_EQ(entry.path(), "ab");
}

TEST(DatabaseEntryOrder, TypeThenNameThenProperties)
{
    const DatabaseEntry a = letter_entry("unit", "scout", props({{"platform", "win32"}}), "unit");
    const DatabaseEntry b = letter_entry("unit", "scout", props({{"platform", "x360"}}), "unit");
    // Which of the two comes first is left open; the test asks only that exactly one is less, so
    // that a set keeps both.
    EXPECT_NE(a < b, b < a);
    EXPECT_FALSE(a < a);
    const DatabaseEntry c = letter_entry("unit", "tank", {}, "unit");
    // Names decide before properties, so c having none must not matter. The expected answer is
    // taken from the name handles, whose order is not fixed by their texts.
    EXPECT_EQ(a < c, idstring("scout") < idstring("tank"));
}

TEST(DatabaseEntryOrder, SetsHoldVariantsWithOtherPropertyKeys)
{
    // A writeable database holds both; a set of them must not fail the key
    // check of the list order.
    const DatabaseEntry win32 = letter_entry("texture", "rock", props({{"platform", "win32"}}), "dds");
    const DatabaseEntry french = letter_entry("texture", "rock", props({{"language", "french"}}), "dds");
    const DatabaseEntry both =
        letter_entry("texture", "rock", props({{"platform", "win32"}, {"language", "french"}}), "dds");
    // The second win32 equals the first under the entry order and is dropped, hence a size of 2.
    const vko::EntrySet set{win32, french, win32};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_EQ(set.count(letter_entry("texture", "rock", props({{"language", "french"}}), "other")), 1u)
        << "the extension is no part of membership";
    // Membership needs the exact pairs: an entry with both properties, with none, or with the same
    // key and another value is not found, though type and name agree.
    EXPECT_EQ(set.count(both), 0u);
    EXPECT_EQ(set.count(letter_entry("texture", "rock", {}, "dds")), 0u);
    EXPECT_EQ(set.count(letter_entry("texture", "rock", props({{"language", "german"}}), "dds")), 0u);
}

TEST(DatabaseEntryProperties, TextOfAPropertyOrTheFallback)
{
    DatabaseEntry entry = letter_entry("unit", "scout", props({{"platform", "win32"}, {"language", ""}}), "unit");
    // The key is present but its value holds no text, unlike "language", whose empty text is a
    // real answer. So "language" gives the empty string, while this one and the missing key give
    // the fallback.
    entry.set_property(idstring("textless"), idstring(static_cast<const char *>(nullptr)));
    const struct {
        const char *key;
        std::string text;
    } cases[] = {{"platform", "win32"}, {"language", ""}, {"missing", "fallback"}, {"textless", "fallback"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(entry.property_text(idstring(c.key), "fallback"), c.text);
    }
}

} // namespace

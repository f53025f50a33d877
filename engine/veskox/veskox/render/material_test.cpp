#include "veskox/render/material.h"

#include "tests/support/memoryarchive.h"
#include "tests/support/objectfile.h"
#include "veskox/persistent/referencemap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vko::testing;

// A group keeps one place per render atom, empty ones too: they are written
// as 0 and read back as none.
TEST(MaterialGroup, EmptyEntriesKeepTheirPlace)
{
    vko::Material steel, glass;
    vko::MaterialGroup group(3);
    group.materials[0] = &steel;
    group.materials[2] = &glass;
    vko::ReferenceMap written;
    written.map_reference(&steel, true);
    written.map_reference(&glass, true);
    vko::Archive out = writable_archive();
    group.save(out, written);
    const std::string record = archive_bytes(out);
    EXPECT_EQ(record, RecordBody().u32(3).u32(1).u32(0).u32(2).str());

    vko::ReferenceMap read;
    vko::MaterialGroup again;
    vko::Archive in = file_archive(record, "group");
    again.load(in, read);
    read.register_ref(1, &steel);
    read.register_ref(2, &glass);
    EXPECT_EQ(again.materials, (std::vector<vko::Material *>{&steel, nullptr, &glass}));
    EXPECT_EQ(again.type_id(), 0x29276B1Du);
    EXPECT_TRUE(again.is_kind_of(0x2EB43C77));
}

} // namespace

// Compiled database indexes (shipped and downloadable content) through
// Database::read_binary_index: any bytes must load or end in an error,
// never in a crash, a hang or a read beside the data. What loads must save,
// and the saved index must load and save again to the same bytes.

#include "veskox/config/database.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/xml/stringpool.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

namespace {

// The shape of the texture properties record: a byte, two numbers and a
// name from the pool.
class TextureRecord : public vko::DatabaseEntry::CustomData {
public:
    std::unique_ptr<CustomData> clone() const override { return std::make_unique<TextureRecord>(*this); }
    void read_child(const vko::Node &) override {}
    void collect_strings(vko::StringPool &pool) const override { pool.add(name); }
    void write_binary(vko::Archive &archive, vko::StringPool &pool) const override
    {
        archive.checked_write(&flag, 1);
        archive.checked_write(&width, 4);
        archive.checked_write(&height, 4);
        const uint32_t index = static_cast<uint32_t>(pool.add(name));
        archive.checked_write(&index, 4);
    }
    void read_binary(vko::Archive &archive, vko::StringPool &pool) override
    {
        archive.checked_read(&flag, 1);
        archive.checked_read(&width, 4);
        archive.checked_read(&height, 4);
        name = vko::DatabaseEntry::read_string(archive, pool);
    }
    static std::unique_ptr<CustomData> create() { return std::make_unique<TextureRecord>(); }

    uint8_t flag = 0;
    uint32_t width = 0, height = 0;
    vko::idstring name;
};

vko::Archive memory_file(const void *data, size_t size)
{
    void *copy = ::operator new(size + 1);
    std::memcpy(copy, data, size);
    return vko::Archive("index.bdb", new vko::ConstMemoryDataStore(copy, static_cast<uint32_t>(size), true), 0, size,
                        false);
}

std::unique_ptr<vko::Database> fresh_database()
{
    static const std::string info = "<database name=\"fuzz\">"
                                    "<declare_property name=\"platform\" values=\"win32\"/>"
                                    "<declare_property name=\"language\" values=\"english\"/>"
                                    "<resolution_order property0=\"platform\" property1=\"language\"/>"
                                    "</database>";
    auto database = std::make_unique<vko::Database>(false, nullptr, "db");
    vko::Archive archive = memory_file(info.data(), info.size());
    database->read_info(archive);
    return database;
}

std::string saved(const vko::Database &database)
{
    vko::Archive out("saved", new vko::MemoryDataStore(), 0, 0, true);
    database.save_binary(out);
    std::string bytes(out.size(), '\0');
    out.set_position(0, 0);
    out.checked_read(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool registered = [] {
        vko::DatabaseEntry::register_custom_data(vko::idstring("texture"), &TextureRecord::create);
        return true;
    }();
    (void)registered;
    if (size > UINT32_MAX)
        return 0;
    std::unique_ptr<vko::Database> database = fresh_database();
    vko::Archive in = memory_file(data, size);
    try {
        database->read_binary_index(in);
    } catch (const std::exception &) {
        return 0;
    }
    const std::string first = saved(*database);
    std::unique_ptr<vko::Database> again = fresh_database();
    vko::Archive reread = memory_file(first.data(), first.size());
    again->read_binary_index(reread);
    if (saved(*again) != first)
        std::abort();
    return 0;
}

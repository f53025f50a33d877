// Compiled database indexes (shipped and downloadable content) through
// Database::read_binary_index: any bytes must load or end in an error,
// never in a crash, a hang or a read beside the data. What loads must save,
// and the saved index must load and save again to the same bytes.

#include "veskox/config/database.h"
#include "veskox/device/textureproperties.h"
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
        vko::TextureProperties::register_creator();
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

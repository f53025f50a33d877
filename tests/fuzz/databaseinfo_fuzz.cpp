// The database info file ("db/info.xml") through Database::read_info: any
// bytes must load or end in an error, never in a crash, a hang or a read
// beside the data. An engine error names the file. What loads has an order
// of declared properties, each once and at most 32 of them, and answers a
// lookup with the order's properties set.

#include "veskox/config/database.h"
#include "veskox/config/keyvaluepairs.h"
#include "veskox/files/archive.h"
#include "veskox/files/datastore.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <set>
#include <string>

namespace {

vko::Archive info_file(const uint8_t *data, size_t size)
{
    void *copy = ::operator new(size + 1);
    std::memcpy(copy, data, size);
    return vko::Archive("db\\info.xml", new vko::ConstMemoryDataStore(copy, static_cast<uint32_t>(size), true), 0,
                        size, false);
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    vko::Database database(false, nullptr, "db");
    vko::Archive in = info_file(data, size);
    try {
        database.read_info(in);
    } catch (const vko::OOMException &) {
        return 0;
    } catch (const vko::ErrorWithCStack &error) {
        const std::string text = error.what();
        const std::string named = " in db/info.xml";
        check(text.size() >= named.size() && text.compare(text.size() - named.size(), named.size(), named) == 0);
        return 0;
    } catch (const std::exception &) {
        return 0;
    }
    const std::vector<vko::idstring> order = database.copy_property_names();
    check(order.size() <= 32);
    check(std::set<vko::idstring>(order.begin(), order.end()).size() == order.size());
    vko::KeyValuePairs context;
    for (const vko::idstring &property : order) {
        const auto declared = database.declared_properties().find(property);
        check(declared != database.declared_properties().end());
        if (!declared->second.empty())
            context.set(property, *declared->second.begin());
    }
    check(database.lookup_with_properties(vko::idstring("unit"), vko::idstring("scout"), context) != nullptr);
    return 0;
}

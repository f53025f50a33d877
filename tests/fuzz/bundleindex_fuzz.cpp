// Any bytes as a bundle: the index must be read or refused with the
// engine's error, never crash or hang. A read index holds only names that
// are single path components, nesting within the limit and present files
// that lie inside the bundle; every listed name is found again by a look-up
// and every present file opens and reads whole.

#include "veskox/files/bundleindex.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void walk(const vko::BundleIndex &index, const std::string &directory, int depth, uint64_t bundle_size)
{
    if (depth > vko::BundleIndex::MAX_DEPTH + 1)
        std::abort();
    for (bool directories : {false, true}) {
        std::vector<std::string> names;
        index.list(names, directory, directories);
        for (const std::string &listed : names) {
            // A present name may itself end in '~': either reading must hold.
            const auto path_of = [&](const std::string &name) { return directory.empty() ? name : directory + "/" + name; };
            const auto kind_fits = [&](const vko::BundleEntry *e) {
                return e && static_cast<bool>(e->children) == directories;
            };
            const vko::BundleEntry *entry = index.lookup(path_of(listed));
            if (!(kind_fits(entry) && entry->present)) {
                const std::string name = listed.substr(0, listed.size() - 1);
                entry = listed.empty() || listed.back() != '~' ? nullptr : index.lookup(path_of(name));
                if (!kind_fits(entry) || entry->present)
                    std::abort();
                continue;
            }
            if (listed.empty() || listed == "." || listed == ".." || listed.find_first_of("/\\") != std::string::npos)
                std::abort();
            if (directories) {
                walk(index, path_of(listed), depth + 1, bundle_size);
                continue;
            }
            if (entry->offset > bundle_size || entry->size > bundle_size - entry->offset)
                std::abort();
            vko::Archive file(index.archive(), entry->offset, entry->size, false);
            std::vector<char> bytes(entry->size);
            if (entry->size && file.checked_read(bytes.data(), entry->size) != entry->size)
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, UINT32_MAX));
    vko::Archive bundle("fuzz.bundle", new vko::ConstMemoryDataStore(data, n, false), 0, n, false);
    vko::BundleIndex index;
    try {
        index.read(bundle);
    } catch (const std::range_error &) {
        return 0;
    } catch (const vko::ErrorWithCStack &) {
        return 0;
    }
    walk(index, "", 0, n);
    // Paths that no index may answer for.
    for (const char *path : {"", "/", "..", "../x", "a/../b", "\\\\"})
        if (const vko::BundleEntry *entry = index.lookup(path); entry && entry->present && std::string(path).find("..") != std::string::npos)
            std::abort();
    return 0;
}

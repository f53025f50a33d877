#pragma once

// What the data compiler measured of every Ogg wave of the resource
// database (file size, sample frames, channels, rate), by wave name, in one
// compiled blob that is used where it lies. The run time never builds this
// table: a missing or outdated one is an error of the data.

#include "veskox/collections/inplacearray.h"
#include "veskox/collections/inplaceblob.h"
#include "veskox/utility/singleton.h"

#include <cstdint>

namespace openal {

class OggFileInfo : public vko::Singleton<OggFileInfo> {
public:
    static constexpr uint32_t TYPE_TAG = 0x3ee6328f;
    static constexpr uint32_t VERSION = 0;
    // The source the table's blob is named after.
    static constexpr const char *SOURCE = "db/ogg_info.dat";

    struct Entry {
        uint64_t size;     // of the Ogg file, in bytes
        int64_t frames;    // sample frames per channel, all logical streams
        int32_t channels;
        int32_t rate;      // Hz
    };
    static_assert(sizeof(Entry) == 24);

    // The blob's root: names sorted by unsigned bytes, entry i for name i.
    struct Table {
        vko::InplaceArray<vko::InplaceString> keys;
        vko::InplaceArray<Entry> entries;

        bool valid(const vko::InplaceBlob &blob) const;
        template <class Space> void relocate(uint32_t delta, Space &space)
        {
            keys.relocate(delta, space);
            entries.relocate(delta, space);
        }
    };

    // Loads the table of the data tree (compiled blob of SOURCE).
    OggFileInfo();
    ~OggFileInfo() override;

    // None when the blob holds no data.
    const Table *table() const { return _table; }
    const vko::InplaceBlob &blob() const { return _blob; }

private:
    vko::InplaceBlob _blob;
    const Table *_table = nullptr;
};

} // namespace openal

#pragma once

// Mass-unit files: the saved mass units of pool types, one block per type
// (its name, a cluster count from version 3 on, and the records' positions
// and rotations), little-endian, after the magic and the version. A file
// without the magic is read as version 0 from its start.

#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vko {

class Archive;

class MassUnitFile {
public:
    static constexpr uint32_t MAGIC = 0xABCDEF00;
    static constexpr uint32_t VERSION = 3;
    static constexpr uint32_t RECORD_SIZE = 28;

    struct Record {
        Vector3 position;
        GQuat rotation;
    };
    struct Block {
        std::string name;
        uint32_t cluster_count = 0; // not in files before version 3
        std::vector<Record> records;
    };

    // The file is untrusted: every name must end and every record count fit
    // the bytes left, or a DataError with the archive's end-of-data words
    // names it, before anything of it is used.
    static MassUnitFile read(Archive &archive);
    // The header, then the blocks.
    static void write(Archive &archive, const std::vector<Block> &blocks);

    uint32_t version = VERSION;
    std::vector<Block> blocks;
};

} // namespace vko

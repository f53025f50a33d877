#pragma once

// The level file: the layers of a level with their unit entries, and its
// named script data, every name a 4-byte reference into the file's string
// table. Level files are untrusted: every count, reference and length is
// checked against the bytes left and the table before use, and a failed
// check raises the archive's own past-end error, naming the file.

#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vko {

class Archive;
class XmlReferenceTable;

struct LevelEntry {
    idstring type;
    int32_t editor_id = -1;
    Vector3 position;
    GQuat rotation;
    std::string data;  // one value as the level's serializer writes it
};

struct LevelLayer {
    idstring name;
    std::vector<LevelEntry> entries;
};

struct LevelContents {
    std::vector<LevelLayer> layers;
    std::map<idstring, std::string> data;  // in idstring order, as written
};

namespace level_file {

constexpr uint32_t VERSION = 1;

// Enters the layer names, each followed by its entries' type names, then
// the data keys, into the table; then writes the version, the whole table,
// the layers and the data.
void write(Archive &archive, const LevelContents &contents, XmlReferenceTable &strings);
// Appends the file's strings to the table and its layers and data to the
// contents. A version other than 1 is the engine error "Unknown level file
// version.".
void read(Archive &archive, LevelContents &contents, XmlReferenceTable &strings);

} // namespace level_file

} // namespace vko

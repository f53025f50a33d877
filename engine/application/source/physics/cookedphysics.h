#pragma once

// The cooked physics file of a model file: records of a zero-terminated
// object name, a 32-bit little-endian size and that many bytes of cooked
// triangle mesh, one after another with nothing around them. Lookups read
// on from the archive's position, so the objects of one model looked up in
// file order read the file once. The file is data: a name must end inside
// it and a size must fit the bytes left, or the read fails naming the file
// before anything is allocated.

#include <string>

namespace vko {

class Archive;

namespace px {
class TriangleMesh;
}

// The mesh of the first record of the name from the position on. Raises
// "Could not open cooked physics file NAME" for an archive without data,
// and the archive's end-of-data error when the name is not there.
px::TriangleMesh *load_cooked_triangle_mesh(Archive &archive, const std::string &name);

} // namespace vko

/*
 * Keeps one format version per kind of output and moves the set to and from a small XML file. The
 * Kind value is the common index of the attribute names, the current versions and the values
 * array. A session compares current() with what read() found; a missing or unreadable file leaves
 * zeros, which differ from every current version and so force a full compile.
 */
#include "datacompiler/compileversions.h"

#include "datacompiler/pathlists.h"

#include "veskox/collections/symboltable.h"
#include "veskox/config/node.h"
#include "veskox/files/compiledpath.h"
#include "veskox/files/filesystem.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <memory>
#include <stdexcept>

namespace {

// The order must follow the Kind enum. Renaming an entry makes files already written read as 0 for
// that kind.
const char *const ATTRIBUTES[CompileVersions::KIND_COUNT] = {"font",     "lua",      "animation",    "xmb",
                                                             "ogg_info", "database", "physx_cooking"};
// The versions of the formats this build writes.
const int32_t CURRENT[CompileVersions::KIND_COUNT] = {2, 1, 5, 3, 1, 1, 1};
// Differs from both 1, the version of unstripped scripts, and 0, the value of a missing record, so
// a switch in either direction shows.
const int32_t STRIPPED_LUA = -1;

} // namespace

const char *CompileVersions::attribute(Kind kind) { return ATTRIBUTES[kind]; }

CompileVersions CompileVersions::current(const DataCompilerSettings &options)
{
    CompileVersions versions;
    for (int k = 0; k < KIND_COUNT; ++k)
        versions.values[k] = CURRENT[k];
    // Any other mode keeps the plain script version.
    if (options.script_strip_mode == 1)
        versions.values[LUA] = STRIPPED_LUA;
    return versions;
}

void CompileVersions::read(vko::FileSystem &files, const std::string &path)
{
    *this = CompileVersions();
    if (!files.exists(path))
        return;
    try {
        vko::Archive in = files.open(path, "r", std::string(), 0);
        if (!vko::Archive::valid(in))
            return;
        size_t count = 0;
        const std::unique_ptr<char[]> bytes = in.read_rest(count);
        vko::Node node;
        // The length is passed along, so the bytes need no terminating null.
        vko::Node::parse(node, std::string(bytes.get(), count));
        for (int k = 0; k < KIND_COUNT; ++k)
            node.read_int(values[k], vko::idstring(ATTRIBUTES[k]));
    } catch (const std::runtime_error &error) {  // the reader's errors, and the disk's
        // Every kind then counts as changed: the run compiles everything.
        *this = CompileVersions();
        vko::WRN << "[Datacompiler] Cannot read " << path << ": " << error.what() << std::endl;
    }
}

std::string CompileVersions::text() const
{
    vko::Node node(vko::idstring("compile_version"), false);
    for (int k = 0; k < KIND_COUNT; ++k)
        node.set_parameter(vko::idstring(ATTRIBUTES[k]), std::to_string(values[k]));
    return node.to_xml();
}

void CompileVersions::write(vko::FileSystem &files, const std::string &path) const
{
    // Comes before the write because the target's compiled directory may not exist yet on a first
    // run.
    make_parent_directories(files, path);
    const std::string bytes = text();
    const bool written = vko::write_compiled_file(files, path, "[Datacompiler]", [&](vko::Archive &out) {
        out.checked_write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    });
    if (!written)
        vko::raise_assertion(vko::SourceLocation::current(), "out", "Could not open out file " + path);
}

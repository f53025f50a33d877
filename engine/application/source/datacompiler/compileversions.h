#pragma once

// The format versions of the data compiler's seven kinds of output, as one
// run produced them and as the version file ("compile_version.xml" in the
// target's compiled directory) records them. A kind whose version differs
// from the recorded one is compiled again whole.

#include "settings/datacompilersettings.h"

#include <cstdint>
#include <string>

namespace vko {
class FileSystem;
}

struct CompileVersions {
    // In the order of the file's attributes.
    enum Kind : int32_t { FONT, LUA, ANIMATION, XMB, OGG_INFO, DATABASE, PHYSX_COOKING, KIND_COUNT };

    // "font", "lua", "animation", "xmb", "ogg_info", "database", "physx_cooking".
    static const char *attribute(Kind kind);
    // What this build writes; scripts compiled stripped are version -1, so
    // a change of strip mode compiles every script again.
    static CompileVersions current(const DataCompilerSettings &options);

    // All 0, then each attribute the file has. A missing file leaves them 0;
    // so does one that does not parse, with a WRN line naming it.
    void read(vko::FileSystem &files, const std::string &path);
    // One line, "<compile_version font=\"2\" .../>\n", written under a
    // temporary name and moved into place; missing folders are made.
    // Raises "Could not open out file " when it cannot be opened.
    void write(vko::FileSystem &files, const std::string &path) const;
    // The file's text for these values.
    std::string text() const;

    int32_t operator[](Kind kind) const { return values[kind]; }
    int32_t &operator[](Kind kind) { return values[kind]; }

    int32_t values[KIND_COUNT] = {};
};

#pragma once

// Compiled blobs of a data tree: the names of compiled files beside their
// sources under the per-platform compiled directory, and the loader that
// reads a blob or compiles it again from its source when it is missing,
// older than the source, of another version or damaged.

#include "veskox/collections/inplaceblob.h"
#include "veskox/collections/inplacebuffer.h"

#include <cstdint>
#include <functional>
#include <string>

namespace vko {

class Archive;

namespace inplace {

// The blob of a source: the part before its last '.' plus ".blb", in
// native form, under the platform's compiled directory. A name without '.'
// or with an extension shorter than three letters fails the internal check.
std::string blob_name(const std::string &source, int platform);
// The compiled name of an XML file: ".xml" (the four characters from the
// last '.') becomes ".xmb", in native form, under the platform's compiled
// directory. Any other name fails the internal check.
std::string xmb_name(const std::string &path, int platform);
// The same for a binary database index: ".bdb".
std::string bdb_name(const std::string &path, int platform);

// The whole file through the virtual file system, unchecked; raises when
// it cannot be opened.
InplaceBlob open_blob(const std::string &path);

// Builds a blob from the opened source.
using CompileFunction = std::function<InplaceBuffer(Archive &source)>;
// Whether the records of a blob with a sound header lie inside it, once
// its addresses are offsets (InplaceBlob::settle).
using ValidateFunction = std::function<bool(InplaceBlob &blob)>;

// The blob of the source (platform 0), compiled again first when compiling
// on demand and the blob is missing, older than the source, of another
// version or fails validation ("Compiling " source " -> " blob on INF);
// the new blob is written in place of the old one. Without compiling on
// demand the blob as it is, refused when it fails validation; a source
// without a blob is then compiled all the same, and nothing is written.
InplaceBlob load_blob(const std::string &source, uint32_t version, const CompileFunction &compile,
                      const ValidateFunction &validate);
// With the root record's own validation.
template <class Root>
InplaceBlob load_blob(const std::string &source, uint32_t version, const CompileFunction &compile)
{
    return load_blob(source, version, compile, [](InplaceBlob &blob) { return blob.settle<Root>(); });
}

// Process-wide; on unless the settings say "bundled_build", whose blobs
// come from its bundles, or it was switched off.
void set_compile_on_demand(bool compile);
bool compile_on_demand();

} // namespace inplace
} // namespace vko

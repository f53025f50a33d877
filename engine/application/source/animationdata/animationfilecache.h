#pragma once

// The process-wide cache of animation files. Animation sets take a
// reference on the record of each file they name, which reads the file's
// stored bytes at once; an animation bound to a file's channels holds a use,
// and the first use inflates the blob. A blob nobody uses stays inflated in
// a small pool, oldest evicted first, so that playing it again costs no
// inflation.

#include "animationdata/animationblob.h"
#include "veskox/collections/inplaceblob.h"
#include "veskox/collections/symboltable.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace animation {

// One animation file: its stored bytes, and its blob while inflated.
struct AnimationFileRecord {
    vko::idstring name;
    bool loaded = false;
    uint32_t compressed_size = 0;
    std::unique_ptr<char[]> compressed;  // empty when the file did not open
    vko::InplaceBlob blob;               // relocated, while loaded
    const AnimationBlob *root = nullptr; // in `blob`, while loaded

    // Inflates and relocates the blob unless it is loaded; a record whose
    // file did not open raises a DataError "Animation file " + name + " could
    // not be read", a damaged blob the blob reader's.
    void load();
    void unload();
    // The blob's used size, header included; 0 while not loaded.
    uint32_t blob_size() const;
};

class AnimationFileCache {
public:
    // A blob of more bytes is unloaded at its last release instead of parked.
    static constexpr uint32_t PARK_LIMIT = 51200;
    // The pool evicts its oldest blobs while it holds more bytes than this.
    static constexpr size_t POOL_LIMIT = 204800;

    AnimationFileCache();
    ~AnimationFileCache();
    AnimationFileCache(const AnimationFileCache &) = delete;
    AnimationFileCache &operator=(const AnimationFileCache &) = delete;

    // Created on first use.
    static AnimationFileCache &instance();

    // A reference on the file's record; a new record reads the file's bytes
    // (a ".vesko" name reads its compiled ".blb", a ".blb" name itself, any
    // other name the database's "animation_blob" or "animation" entry, and
    // a name of neither entry raises a DataError before any record is made).
    AnimationFileRecord &acquire(vko::idstring file);
    // Gives back a reference; the last one frees the record, or, while the
    // record is in use, its last `unuse` does.
    void release(vko::idstring file);
    // Counts a use and loads the blob (from the pool when it is parked).
    AnimationFileRecord &use(vko::idstring file);
    // Gives back a use; the last one parks the blob.
    void unuse(vko::idstring file);
    // Reads the file's stored bytes again, and inflates a loaded blob anew
    // from them. A file that no longer opens or inflates raises, and the
    // record keeps what it had. Nothing for a file without a record.
    void reread(vko::idstring file);

    // The bytes of the blobs in the pool.
    size_t parked_bytes() const;
    // Whether the file has a record.
    bool holds(vko::idstring file) const;
    // How many blobs were inflated so far.
    size_t inflations() const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace animation

#pragma once

// Everything that belongs to linear-file sets: the descriptors read, the
// linear files loaded, the linear file systems of the current mount set and
// the one fallback file system, all mounted at "/" of a priority file
// system. A mount set serves the frame in which it was mounted.

#include "veskox/collections/inplaceallocator.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/files/filesystem.h"
#include "veskox/streaming/linearfile.h"
#include "veskox/utility/sharedpointer.h"
#include "veskox/utility/singleton.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

struct lua_State;

namespace vko {

class PriorityFileSystem;

class LinearFileManager : public Singleton<LinearFileManager, EmptySingeltonTagStruct> {
public:
    struct MountRequest {
        std::string name;
        std::string option_suffix;
    };
    class LinearFileSystem;
    class FallbackFileSystem;

    LinearFileManager(PriorityFileSystem *file_system, int32_t linear_priority, int32_t fallback_priority,
                      bool log_opens);
    ~LinearFileManager() override;

    // Reads a descriptor through the virtual file system; bad data raises
    // vko::ErrorWithCStack and leaves nothing of it behind.
    void read_descriptor(const std::string &name, const std::string &path);
    // Replaces the mount set; the systems of earlier requests are searched
    // first.
    void mount(const std::vector<MountRequest> &requests);
    void unmount(int32_t mount_id);
    void unmount_all();
    // End of frame: unloads linear files nobody holds, then unmounts all.
    void unload_unused(bool unused = false);

    SharedPointer<linearfile::LinearFile> get_linear_file(linearfile::Descriptor *descriptor, int32_t index,
                                                          const LinearFileOptions &options, bool no_preload);
    SharedPointer<linearfile::LinearFile> linear_file(linearfile::Descriptor *descriptor, int32_t index);
    // Each option becomes the setting of its key + suffix when present.
    static void read_options(LinearFileOptions &options, const std::string &suffix);

    // How far the load has got through the mounted linear files, 0 to 100;
    // -1 without a manager. Never waits for the manager's lock.
    static float level_load_progress();
    // Gives a script state the global function "level_load_progress", which
    // answers that number; the loading screen's interpreter gets it.
    static void register_script_functions(lua_State *L);

    bool log_opens() const { return _log_opens; }
    const LinearFileOptions &default_options() const { return _default_options; }
    const std::list<linearfile::Descriptor> &descriptors() const { return _descriptors; }
    const std::vector<int32_t> &mount_ids() const { return _mount_ids; }
    LinearFileSystem *mounted_system(size_t slot) const { return _systems[slot]; }
    uint64_t last_descriptor_time() const;

private:
    friend class FallbackFileSystem;

    // Every descriptor's texts; freed only with the manager.
    InplaceAllocator _arena{16384};
    std::list<linearfile::Descriptor> _descriptors;
    FallbackFileSystem *_fallback = nullptr;
    int32_t _fallback_mount_id = -1;
    std::vector<LinearFileSystem *> _systems;
    std::vector<int32_t> _mount_ids;
    LinearFileOptions _default_options;
    PriorityFileSystem *_file_system;
    int32_t _linear_priority;
    int32_t _fallback_priority;
    CriticalSection _lock;
    int32_t finished_entries = 0;
    float last_progress = 0.0f;
    bool _log_opens;
};

// Splits a path as every linear-file look-up does: native form, then the
// directory part (trailing '\', empty when none) and the file part.
void split_linear_path(const std::string &path, std::string &directory, std::string &file);

class LinearFileManager::LinearFileSystem : public FileSystem {
public:
    LinearFileSystem(LinearFileManager *manager, linearfile::Descriptor *descriptor, linearfile::LinearFileInfo *info,
                     const LinearFileOptions &options);
    ~LinearFileSystem() override;

    VKO_FILE_SYSTEM_CALLS;
    void refresh(const std::string &path) override;

    int32_t mount_id = -1;
    int32_t earlier_mount_id = -1;
    int32_t entry_count() const { return _entry_count; }
    int32_t served() const { return _served.load(); }
    linearfile::LinearFile *file() const { return _linear_file.get(); }

private:
    LinearFileManager *_manager;
    linearfile::Descriptor *_descriptor;
    SharedPointer<linearfile::LinearFile> _linear_file;
    int32_t _entry_count;
    std::atomic<int32_t> _served{0};
};

class LinearFileManager::FallbackFileSystem : public FileSystem {
public:
    explicit FallbackFileSystem(LinearFileManager *manager) : _manager(manager) {}

    VKO_FILE_SYSTEM_CALLS;
    void refresh(const std::string &path) override;

private:
    // The entry of the first descriptor that lists the path; the descriptor
    // through `owner`. A directory asked for itself gives `directory_hit`.
    const linearfile::FileEntry *look_up(const std::string &path, linearfile::Descriptor **owner,
                                         bool &directory_hit);

    LinearFileManager *_manager;
};

} // namespace vko

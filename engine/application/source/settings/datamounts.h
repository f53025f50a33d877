#pragma once

// The data layout of a run: which file systems the Context mounts, where and
// with which priority, and the folder this user's files go to. Every file
// the program opens afterwards is found through these mounts. They are made
// once, while the Context is built; nothing unmounts them while the process
// runs.
//
// Priorities (smaller first) of a read of "/data/x":
//   root:   saves 5 (only "/saves/"), language folders 100, data tree 200,
//           core folder 300
//   data tree: patch bundle 10, user folder 50, linear files 100 and 300,
//           quick, stream and stream-disc bundles 200, downloadable content
//           350, start directory 400, extra data directory 450
// Writes go to the user folder, or to the start directory when user folders
// are disabled; saved games to "/saves/" below the same folder. Below a
// user folder, "compiled/" holds a folder per data tree (see
// vko::compiled_area_folder), mounted at "/compiled/" with the user
// folder's priority and written first; the user folder's own file system
// leaves "compiled/" out.

#include "veskox/collections/symboltable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vko {
class BundleFileSystem;
class DiskFileSystem;
class FileSystem;
class LinearFileManager;
class PriorityFileSystem;
class SavedGamesFileSystem;
}
struct ContextSettings;

class DataMounts {
public:
    // The first stage: the data tree under the root, the start directory
    // (read-only) in the data tree.
    explicit DataMounts(const std::string &start_directory);
    // Unmounts and deletes in the reverse of creation.
    ~DataMounts();
    DataMounts(const DataMounts &) = delete;
    DataMounts &operator=(const DataMounts &) = delete;

    // What the program-wide file system forwards to.
    vko::PriorityFileSystem &root() { return *_root; }

    // Chooses the user folder and mounts the rest of the data tree, in the
    // one order the search order above depends on. Brings the settings' data
    // paths into directory form.
    void mount_data_tree(ContextSettings &settings);

    // "$XDG_DATA_HOME/<short name>", made with its parents on first use.
    // Raises vko::ErrorWithCStack when it cannot be found or made.
    const std::string &user_storage_folder(const std::string &short_name);
    // The start directory as a disk path, when user folders are disabled.
    std::string start_directory_folder() const;

    bool user_folder_in_use() const { return _user_folder_in_use; }

private:
    vko::DiskFileSystem *make_folder_file_system(const std::string &folder, bool build_tree,
                                                 const std::string &announced_patterns,
                                                 const std::string &rejection,
                                                 const std::string &left_out = std::string());
    // The data tree's own folder of the user folder's compiled area, which
    // takes the compiled forms the server reads and writes there.
    void mount_compiled_area(const std::string &user_folder, bool build_tree);
    // Made with its parents; raises vko::ErrorWithCStack when it cannot be.
    static void make_storage_directory(const std::string &folder);
    void mount_linear_files(const std::string &name, const std::string &descriptor);
    void mount_bundle(size_t slot, const std::string &path, int32_t priority);
    void mount_downloadable_content();
    void mount_language(vko::idstring language);

    std::string _start_directory;
    std::string _user_storage_folder;
    bool _user_folder_in_use = false;
    std::unique_ptr<vko::PriorityFileSystem> _root;
    std::unique_ptr<vko::PriorityFileSystem> _data;
    std::unique_ptr<vko::PriorityFileSystem> _bundle_container;
    vko::DiskFileSystem *_start_file_system = nullptr;   // owned by the data tree
    int32_t _start_mount_id = 0;
    vko::DiskFileSystem *_user_file_system = nullptr;    // owned by the data tree
    int32_t _user_mount_id = 0;
    // patch, quick, stream, stream-disc
    std::unique_ptr<vko::BundleFileSystem> _bundles[4];
    std::unique_ptr<vko::LinearFileManager> _linear_files;
    std::unique_ptr<vko::SavedGamesFileSystem> _saved_games;
};

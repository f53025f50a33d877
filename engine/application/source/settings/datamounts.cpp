#include "settings/datamounts.h"

#include "settings/appenv.h"
#include "settings/context.h"

#include "platform/system.h"
#include "veskox/clock/stopwatch.h"
#include "veskox/files/bundlefilesystem.h"
#include "veskox/files/compiledpath.h"
#include "veskox/files/diskfilesystemwithfiletree.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/files/savedgamesfilesystem.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/streaming/linearfilemanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/path.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

using vko::PriorityFileSystem;

namespace {

constexpr int SEARCH = PriorityFileSystem::SEARCH_LIST;
constexpr int WRITE = PriorityFileSystem::WRITE_LIST;

// The compiled forms of a data folder lie below this folder of the same root.
const std::string COMPILED_FOLDER = "compiled\\win32\\";
// The folder of the user folder that holds the compiled forms the server
// makes, in a folder per data tree: the user folder itself never answers
// for it, so that one tree's forms are never read for another's sources.
const std::string COMPILED_AREA = "compiled";

enum Bundle { PATCH, QUICK, STREAM, STREAM_DISC };

bool begins_with(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The forms of "dlc/" that carry downloadable content: "dlc*.bundle", names
// compared as written.
bool downloadable_content_bundle(const std::string &name)
{
    return name.size() > 7 && ends_with(name, ".bundle") && begins_with(name, "dlc");
}

vko::VirtualFileSystem &file_system()
{
    vko::VirtualFileSystem *files = vko::VirtualFileSystem::instance();
    VKO_ASSERT(files, "the Context puts the virtual file system in place first");
    return *files;
}

} // namespace

DataMounts::DataMounts(const std::string &start_directory)
    : _start_directory(start_directory), _root(std::make_unique<PriorityFileSystem>()),
      _data(std::make_unique<PriorityFileSystem>()), _bundle_container(std::make_unique<PriorityFileSystem>())
{
    _root->mount("/", _data.get(), 200, SEARCH, false);
    _start_file_system = new vko::DiskFileSystem(_start_directory);
    _start_file_system->set_read_only(true);
    _start_mount_id = _data->mount("/", _start_file_system, 400, SEARCH, true);
}

DataMounts::~DataMounts()
{
    // The root refers to the data tree and the saves without owning them;
    // the linear files and bundles are mounted in the data tree, which owns
    // the folders the bundle container refers to.
    _root.reset();
    _linear_files.reset();
    _saved_games.reset();
    _bundle_container.reset();
    _data.reset();
    for (auto &bundle : _bundles)
        bundle.reset();
}

void DataMounts::mount_data_tree(ContextSettings &settings)
{
    AppEnv &env = *AppEnv::instance();
    _user_folder_in_use = !settings.user_folder_disabled;
    const std::string user_folder =
        _user_folder_in_use ? user_storage_folder(settings.short_name) : start_directory_folder();
    env.set_user_directory(user_folder);
    env.uses_user_folder = _user_folder_in_use;

    if (env.file_access_log_mode == AppEnv::FILE_ACCESS_LOG_BUNDLE)
        vko::BundleFileSystem::set_access_logging(true);

    if (_user_folder_in_use) {
        _user_file_system = make_folder_file_system(user_folder, settings.build_tree,
                                                    settings.build_tree_reject_patterns, "", COMPILED_AREA);
        _user_mount_id = _data->mount("/", _user_file_system, 50, SEARCH, true);
        mount_compiled_area(user_folder, settings.build_tree);
    }
    if (!settings.core.empty()) {
        const std::string core = vko::to_native_path(settings.core, true, false);
        _root->mount_reference("/data/", core, _data.get(), 300, SEARCH);
        _root->mount_reference("/" + COMPILED_FOLDER + "data/", COMPILED_FOLDER + core, _data.get(), 300, SEARCH);
    }
    if (settings.build_tree) {
        _data->unmount(_start_mount_id);
        _start_file_system = make_folder_file_system(_start_directory, true, settings.build_tree_reject_patterns,
                                                     settings.build_tree_reject_patterns);
        _start_mount_id = _data->mount("/", _start_file_system, 400, SEARCH, true);
    }
    _start_file_system->set_read_only(_user_folder_in_use);

    _bundle_container->mount("/", _start_file_system, 400, SEARCH, false);
    if (_user_folder_in_use)
        _bundle_container->mount("/", _user_file_system, 50, SEARCH, false);
    _root->mount("/", _user_folder_in_use ? _user_file_system : _start_file_system, 200, WRITE, false);

    if (file_system().exists("bundles/game.lhd")) {
        mount_linear_files("game", "bundles/game.lhd");
        _linear_files->mount({{"boot", ""}});
    }
    // Among equal priorities the later mount is searched first, so the
    // bundles go in last to first: quick, stream, then stream_disc answer.
    mount_bundle(PATCH, "bundles/patch.bundle", 10);
    if (file_system().exists("bundles/stream_disc.bundle"))
        mount_bundle(STREAM_DISC, "bundles/stream_disc.bundle", 200);
    mount_bundle(STREAM, "bundles/stream.bundle", 200);
    mount_bundle(QUICK, "bundles/quick.bundle", 200);

    if (!env.extra_data_directory.empty()) {
        auto *extra = new vko::DiskFileSystemWithFileTree(env.extra_data_directory, "");
        _data->mount("/", extra, 450, SEARCH, true);
        _bundle_container->mount("/", extra, 450, SEARCH, false);
    }
    if (file_system().exists("dlc"))
        mount_downloadable_content();

    for (std::string *path : {&settings.data_path, &settings.textures_path, &settings.effects_path,
                              &settings.objects_path, &settings.fonts_path, &settings.units_path})
        *path = vko::to_native_path(*path, true, false);

    // Among equal priorities the later mount is searched first: the platform
    // language goes in before the default one, whose folders answer first.
    if (!(settings.platform_language == vko::idstring()) && !(settings.platform_language == settings.default_language))
        mount_language(settings.platform_language);
    mount_language(settings.default_language);

    _saved_games = std::make_unique<vko::SavedGamesFileSystem>(user_folder);
    _root->mount("/saves/", _saved_games.get(), 5, SEARCH, false);
    _root->mount("/saves/", _saved_games.get(), 100, WRITE, false);
}

vko::DiskFileSystem *DataMounts::make_folder_file_system(const std::string &folder, bool build_tree,
                                                         const std::string &announced_patterns,
                                                         const std::string &rejection, const std::string &left_out)
{
    if (!build_tree)
        return new vko::DiskFileSystem(folder, left_out);
    // The closing quote without an opening one is the line's established form.
    vko::INF << "[Context] BUILDING FILE TREE WITH REJECTION PATTERN " << announced_patterns << "\"" << std::endl;
    vko::Stopwatch stopwatch;
    int64_t start = 0, end = 0;
    stopwatch.sample(start);
    auto *tree = new vko::DiskFileSystemWithFileTree(folder, rejection, left_out);
    stopwatch.sample(end);
    std::ostringstream seconds;
    seconds << std::setprecision(3) << stopwatch.seconds_between(end, start);
    vko::INF << "[Context] FINISHED FILE TREE (" << seconds.str() << "s)\n\n" << std::flush;
    return tree;
}

void DataMounts::mount_compiled_area(const std::string &user_folder, bool build_tree)
{
    const std::string folder =
        user_folder + "/" + COMPILED_AREA + "/" + vko::compiled_area_folder(start_directory_folder());
    make_storage_directory(folder);
    // Scanned with the user folder, whose tree leaves this folder out; its
    // announcement stands for both.
    vko::DiskFileSystem *compiled =
        build_tree ? new vko::DiskFileSystemWithFileTree(folder, "") : new vko::DiskFileSystem(folder);
    const std::string mount_path = "/" + COMPILED_AREA + "/";
    _data->mount(mount_path, compiled, 50, SEARCH, true);
    // Before the user folder's own write mount.
    _root->mount(mount_path, compiled, 100, WRITE, false);
}

void DataMounts::mount_linear_files(const std::string &name, const std::string &descriptor)
{
    if (!_linear_files) {
        const bool log = AppEnv::instance()->file_access_log_mode == AppEnv::FILE_ACCESS_LOG_LINEAR;
        _linear_files = std::make_unique<vko::LinearFileManager>(_data.get(), 100, 300, log);
    }
    _linear_files->read_descriptor(name, descriptor);
}

void DataMounts::mount_bundle(size_t slot, const std::string &path, int32_t priority)
{
    _bundles[slot] = std::make_unique<vko::BundleFileSystem>(_bundle_container.get());
    // A missing bundle says so itself and stays mounted empty.
    _bundles[slot]->open_bundle(path);
    _data->mount("/", _bundles[slot].get(), priority, SEARCH, false);
}

void DataMounts::mount_downloadable_content()
{
    // Sorted, as listing orders differ between systems, and the first name
    // wins as for the database indexes: later mounts are searched first, so
    // the last name goes in first.
    std::vector<std::string> names;
    file_system().list(names, "dlc", false);
    std::sort(names.begin(), names.end());
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!downloadable_content_bundle(*name))
            continue;
        auto bundle = std::make_unique<vko::BundleFileSystem>(_bundle_container.get());
        bundle->open_bundle("dlc/" + *name);
        _data->mount("/", bundle.release(), 350, SEARCH, true);
    }
    std::vector<std::string> folders;
    file_system().list(folders, "dlc", true);
    for (const std::string &folder : folders) {
        const std::string descriptor = "dlc/" + folder + "/game.lhd";
        if (file_system().exists(descriptor))
            mount_linear_files(folder, descriptor);
    }
}

void DataMounts::mount_language(vko::idstring language)
{
    const std::string folder = vko::to_native_path("\\local\\" + language.s(), true, false);
    _root->mount_reference("/data/", folder, _data.get(), 100, SEARCH);
    _root->mount_reference("/" + COMPILED_FOLDER + "data/", COMPILED_FOLDER + folder, _data.get(), 100, SEARCH);
}

const std::string &DataMounts::user_storage_folder(const std::string &short_name)
{
    if (!_user_storage_folder.empty())
        return _user_storage_folder;
    const std::string base = vko::platform::user_data_directory();
    if (base.empty())
        throw vko::ErrorWithCStack("[AppEnv] Cannot get user storage folder.");
    const std::string folder = base + (base.back() == '/' ? "" : "/") + short_name;
    make_storage_directory(folder);
    // No machine-wide record of the folders of the users is kept here: there
    // is no common application-data folder to keep it in.
    _user_storage_folder = folder;
    return _user_storage_folder;
}

void DataMounts::make_storage_directory(const std::string &folder)
{
    if (!vko::platform::make_user_directory(folder))
        throw vko::ErrorWithCStack("[AppEnv] Cannot create directory " + folder + " in the user storage.");
}

std::string DataMounts::start_directory_folder() const
{
    // The path rule's file form, with '/' kept: a disk path of this system.
    std::string folder = vko::to_native_path(_start_directory, false, true);
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder;
}

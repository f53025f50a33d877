#include "veskox/files/compiledpath.h"

#include "platform/files.h"
#include "platform/signals.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/md5.h"
#include "veskox/utility/path.h"

#include <algorithm>
#include <cstdint>
#include <exception>

namespace vko {

namespace {

std::string placed(const std::string &path, int platform)
{
    return path_join(compiled_directory(platform), to_native_path(path));
}

bool ends_with(const std::string &text, const char *suffix, size_t length)
{
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The names in the directory that end in the extension, without it.
void add_stems(std::vector<std::string> &stems, FileSystem &files, const std::string &directory,
               const char *extension)
{
    std::vector<std::string> names;
    files.list(names, directory, false);
    for (const std::string &name : names) {
        if (ends_with(name, extension, 4))
            stems.push_back(to_native_path(name.substr(0, name.size() - 4)));
    }
}

// "name.xmb.<thread id>.tmp" for path's base name "name.xmb": the writer's id.
bool temporary_writer(const std::string &name, const std::string &base, uint32_t &writer)
{
    const size_t digits = name.size() - std::min(name.size(), base.size() + 5);
    if (digits == 0 || digits > 10 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.' ||
        !ends_with(name, ".tmp", 4))
        return false;
    uint64_t id = 0;
    for (size_t i = base.size() + 1; i < base.size() + 1 + digits; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        id = id * 10 + uint64_t(name[i] - '0');
    }
    writer = uint32_t(std::min<uint64_t>(id, UINT32_MAX));
    return true;
}

// The temporaries of the file that no running thread writes any more: what
// a process killed while it compiled left behind. Those of running writers
// stay; they are another server compiling the same file.
void remove_stale_temporaries(FileSystem &files, const std::string &path, const char *component)
{
    const size_t cut = path.find_last_of("/\\");
    const std::string directory = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
    const std::string base = path.substr(directory.size());
    try {
        std::vector<std::string> names;
        files.list(names, directory, false);
        for (const std::string &name : names) {
            uint32_t writer = 0;
            if (temporary_writer(name, base, writer) && !platform::thread_exists(writer))
                files.delete_file(directory + name);
        }
    } catch (const DiskError &error) {
        WRN << component << " Cannot remove old temporaries of " << path << ": " << error.what() << std::endl;
    }
}

} // namespace

const std::string &compiled_directory(int platform)
{
    static const std::string directories[] = {"compiled\\win32\\", "compiled\\x360\\", "compiled\\ps3\\"};
    VKO_ASSERT(platform >= 0 && platform <= PLATFORM_PS3, "unknown platform " << platform);
    return directories[platform];
}

std::string compiled_file_path(const std::string &path, int platform)
{
    if (path.empty())
        return placed(path, platform);
    return placed(path.substr(0, path.size() - 1) + "c", platform);
}

std::string cooked_file_path(const std::string &path, int platform)
{
    if (path.size() < 3)
        return placed(path, platform);
    return placed(path.substr(0, path.size() - 3) + "cok", platform);
}

std::string compiled_directory_path(const std::string &directory, int platform)
{
    return placed(directory, platform);
}

std::string compiled_area_folder(const std::string &data_root)
{
    std::string root = platform::canonical_path(data_root);
    if (root.empty())
        root = platform::shown_path(data_root);  // not on disk: named as given
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    // Cut short so that the digest always fits a file name; bytes a shell
    // or another system would trip over become '_'.
    std::string name = root.substr(root.find_last_of('/') + 1, 32);
    for (char &c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '_' || c == '.';
        if (!plain)
            c = '_';
    }
    // 64 bits of the digest: no two trees of one user meet by chance.
    const std::string digest = MD5(root).hex_digest().substr(0, 16);
    return name.empty() ? digest : name + "-" + digest;
}

bool bundled_build()
{
    static const bool bundled = ConfigFile::get_bool("bundled_build", false);
    return bundled;
}

bool source_is_newer(FileSystem &files, const std::string &source, const std::string &compiled)
{
    return files.exists(source) && files.last_modified(compiled) < files.last_modified(source);
}

// The temporary name is the writing thread's own (kernel thread ids are
// unique across processes), so two servers compiling the same file do not
// write into one temporary file; the move makes a crash or a full disk
// leave the old file or none, never a torn one; the next successful write
// removes what a killed writer left.
bool write_compiled_file(FileSystem &files, const std::string &path, const char *component,
                         const std::function<void(Archive &)> &write)
{
    const std::string temporary = path + "." + std::to_string(platform::current_thread_id()) + ".tmp";
    Archive out = files.open(temporary, "w", std::string(), 0);
    if (!Archive::valid(out))
        return false;
    try {
        write(out);
        out.close();
    } catch (...) {
        // The first error is the one to report; what the close would still
        // write goes with the temporary file.
        try {
            out.close();
        } catch (const std::exception &) {
        }
        files.delete_file(temporary);
        throw;
    }
    if (!files.rename(temporary, path)) {
        files.delete_file(temporary);
        WRN << component << " Cannot move " << platform::shown_path(temporary) << " to " << platform::shown_path(path)
            << std::endl;
        return false;
    }
    // File systems that keep a tree of their files learn of the move.
    files.refresh(temporary);
    files.refresh(path);
    remove_stale_temporaries(files, path, component);
    return true;
}

void list_config_files(std::vector<std::string> &out, const std::string &directory, const std::string &)
{
    VirtualFileSystem *files = VirtualFileSystem::instance();
    VKO_ASSERT(files, "[VirtualFileSystem] none exists");
    std::vector<std::string> stems;
    add_stems(stems, *files, directory, ".xml");
    add_stems(stems, *files, compiled_directory_path(directory, PLATFORM_WIN32), ".xmb");
    std::sort(stems.begin(), stems.end());
    stems.erase(std::unique(stems.begin(), stems.end()), stems.end());
    for (const std::string &stem : stems)
        out.push_back(stem + ".xml");
}

} // namespace vko

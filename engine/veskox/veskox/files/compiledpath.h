#pragma once

// Where compiled and cooked forms of data files live: under one directory
// per target platform, at the source's own path. The layout is the data's,
// so "compiled\win32\" holds them on this system too.

#include <functional>
#include <string>
#include <vector>

namespace vko {

class Archive;
class FileSystem;

enum CompiledPlatform { PLATFORM_WIN32 = 0, PLATFORM_X360 = 1, PLATFORM_PS3 = 2 };

// "compiled\win32\", "compiled\x360\" or "compiled\ps3\".
const std::string &compiled_directory(int platform);
// The source with its last character made "c" (x.lua gives x.luc).
std::string compiled_file_path(const std::string &path, int platform);
// The source with its last three characters made "cok".
std::string cooked_file_path(const std::string &path, int platform);
std::string compiled_directory_path(const std::string &directory, int platform);

// The folder of the user's compiled area that keeps the compiled forms made
// for one data tree, so that a tree never reads another's of the same name:
// the tree's own folder name, for people who look, and a digest of its
// canonical path, which tells trees of one name apart. Every spelling of
// the root that reaches the same directory gives the same folder.
std::string compiled_area_folder(const std::string &data_root);

// A bundled build ("bundled_build" in the settings) trusts its compiled
// files whatever the times of their sources say. Fixed for the process on
// first use.
bool bundled_build();
// The source is there and was written after the compiled file: the
// compiled file is out of date.
bool source_is_newer(FileSystem &files, const std::string &source, const std::string &compiled);
// Writes a compiled file under a temporary name and moves it into place,
// so that no reader meets a half-written one. False when it could not be
// opened (quietly: data trees may be read-only) or moved into place (a WRN
// line under the component's name); errors of `write` propagate. A
// successful write also removes the temporaries of the same file that a
// killed writer left ("name.xmb.<thread id>.tmp" of no running thread).
bool write_compiled_file(FileSystem &files, const std::string &path, const char *component,
                         const std::function<void(Archive &)> &write);

// The configuration files of a directory, each once whether it is there as
// text, compiled or both: sorted, with ".xml", appended to `out`. The
// pattern is not used.
void list_config_files(std::vector<std::string> &out, const std::string &directory,
                       const std::string &pattern = std::string());

} // namespace vko

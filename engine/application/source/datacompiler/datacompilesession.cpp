/*
 * Sets up and tears down what the passes of one compile share. The constructor has to mount the
 * disk first, since both the report and the stored versions are reached through it. During the run
 * workers ask is_forced whether a kind must be rebuilt, add report entries under the lock and
 * count failures in an atomic. The destructor merges the versions of the passes that ran into the
 * stored ones, writes them if the run finished, and closes the report last.
 */
#include "datacompiler/datacompilesession.h"

#include "veskox/files/compiledpath.h"
#include "veskox/files/diskfilesystem.h"
#include "veskox/files/priorityfilesystem.h"
#include "veskox/utility/criticalsection.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"

#include <atomic>
#include <exception>

namespace {

// What each kind's change announces; only a notice, is_forced decides.
const char *const CHANGED_LINES[CompileVersions::KIND_COUNT] = {
    "[Datacompiler] Font blob version has changed, recompiling all fonts. ",
    "[Datacompiler] Lua blob version has changed, recompiling all lua files. ",
    "[Datacompiler] Animation blob version has changed, recompiling all animations. ",
    "[Datacompiler] XMB blob version has changed, recompiling all xmb files. ",
    "[Datacompiler] Ogg size blob version has changed, recompiling ogg size cache.",
    "[Datacompiler] Database version has changed, recompiling database index",
    "[Datacompiler] Physx cooking blob version has changed, recooking all physics.",
};

const char *const REPORT_FILE = "compile_report.xml";

// Any other platform value counts as little-endian.
bool big_endian(int32_t platform) { return platform == vko::PLATFORM_X360 || platform == vko::PLATFORM_PS3; }

// Which option runs the pass of each kind.
bool pass_on(const DataCompilerSettings &o, CompileVersions::Kind kind)
{
    // The entries must stay in the order of the Kind enum, because the kind is used as the index.
    const bool on[CompileVersions::KIND_COUNT] = {o.compile_fonts,    o.compile_scripts,  o.compile_animations,
                                                  o.compile_xml,      o.compile_ogg_info, o.compile_database,
                                                  o.cook_physics};
    return on[kind];
}

} // namespace

// Members are destroyed in reverse order, so the report archive goes before the file system that
// opened it.
struct DataCompileSession::State {
    vko::PriorityFileSystem files;
    vko::DiskFileSystem *disk = nullptr;  // owned by the first mount
    vko::Archive report;
    vko::CriticalSection report_lock{4000};
    // Mirrors the lock's state, so that unlock_report can detect a call without a matching lock.
    std::atomic<bool> report_locked{false};
    std::atomic<uint32_t> failed{0};
};

// The options are kept by reference and must outlive the session, whose destructor still reads
// them.
DataCompileSession::DataCompileSession(const DataCompilerSettings &options, const std::string &start_directory)
    : _options(options), _state(std::make_unique<State>())
{
    // The same disk in both lists: the compiler reads and writes one tree.
    auto *disk = new vko::DiskFileSystem(start_directory);
    _state->disk = disk;
    // The last argument gives this mount ownership of the disk. The second mount passes false, or
    // the same object would be deleted twice.
    _state->files.mount("/", disk, 1, vko::PriorityFileSystem::SEARCH_LIST, true);
    _state->files.mount("/", disk, 1, vko::PriorityFileSystem::WRITE_LIST, false);
    _state->report = _state->files.open(REPORT_FILE, "w", std::string(), 0);
    VKO_ASSERT(vko::Archive::valid(_state->report), "Could not open out file " << REPORT_FILE);
    _stored.read(_state->files, version_file_path());
    _current = CompileVersions::current(options);
    for (int k = 0; k < CompileVersions::KIND_COUNT; ++k) {
        // A kind whose pass is switched off is announced too. Without a version file every stored
        // value is 0, so all kinds get their line.
        if (_current.values[k] != _stored.values[k])
            log_line(CHANGED_LINES[k]);
    }
}

DataCompileSession::~DataCompileSession()
{
    // With file patterns just a part of the sources was rebuilt; recording the new version would
    // make the rest look up to date.
    if (_finished && _options.file_patterns.empty()) {
        // Starts from the stored values so that skipped passes stay due. With xmb stored as 2,
        // current as 3 and the XML pass off, 2 is written back and the next run with that pass on
        // is still forced.
        CompileVersions written = _stored;
        for (int k = 0; k < CompileVersions::KIND_COUNT; ++k) {
            const auto kind = static_cast<CompileVersions::Kind>(k);
            if (pass_on(_options, kind))
                written[kind] = _current[kind];
        }
        try {
            written.write(_state->files, version_file_path());
        } catch (const std::exception &error) {
            // Nothing is lost: the next run compiles everything again.
            vko::ERR << "[Datacompiler] " << error.what() << std::endl;
        }
    }
    // A separate try, so a failed version file does not keep the report from being closed, and
    // neither error leaves the destructor.
    try {
        _state->report.close();
    } catch (const std::exception &error) {
        vko::ERR << "[Datacompiler] Cannot write " << REPORT_FILE << ": " << error.what() << std::endl;
    }
}

vko::FileSystem &DataCompileSession::file_system() const { return _state->files; }

vko::FileSystem &DataCompileSession::disk() const { return *_state->disk; }

std::ostream &DataCompileSession::log() const { return vko::INF; }

void DataCompileSession::log_line(const std::string &text) const { vko::INF << (text + "\n") << std::flush; }

void DataCompileSession::lock_report()
{
    _state->report_lock.enter();
    // Set after the lock is gained and cleared before it is released. Clearing it after the
    // release could wipe out the mark of the next holder.
    _state->report_locked.store(true, std::memory_order_relaxed);
}

void DataCompileSession::unlock_report()
{
    // The flag says that some thread holds the lock, not which one, so calls must be paired;
    // ReportLock does this by scope.
    if (!_state->report_locked.load(std::memory_order_relaxed))
        vko::raise_assertion(vko::SourceLocation::current(), "_report_locked",
                             "attempt to unlock report that is not locked");
    _state->report_locked.store(false, std::memory_order_relaxed);
    _state->report_lock.leave();
}

void DataCompileSession::write_report_line(const std::string &text) { _state->report.write_line(text); }

void DataCompileSession::write_report_entry(const std::string &target, const std::vector<std::string> &sources)
{
    // Paths come from the tree: a name with '&' or '"' must not break the file.
    std::string entry = "\t<target path=\"" + vko::xml_escaped(target) + "\">\r\n";
    // Inner line ends are spelled out because write_report_line adds just the last one. An empty
    // list gives a target element without source lines.
    for (const std::string &source : sources)
        entry += "\t\t<source path=\"" + vko::xml_escaped(source) + "\"/>\r\n";
    entry += "\t</target>";
    // Taken after the entry is built, so other workers wait only for the write itself.
    ReportLock lock(*this);
    write_report_line(entry);
}

bool DataCompileSession::byte_swap() const
{
    // Compares byte orders, not platforms: win32 to ps3 swaps, x360 to ps3 does not.
    return big_endian(_options.target_platform) != big_endian(_options.host_platform);
}

bool DataCompileSession::is_forced(CompileVersions::Kind kind) const
{
    // Any difference counts, so a stored version newer than this build's forces the kind as well.
    return _options.force || _current[kind] != _stored[kind];
}

std::string DataCompileSession::version_file_path() const
{
    return vko::compiled_directory(_options.target_platform) + "compile_version.xml";
}

// Relaxed order is enough, as just the total matters and run_passes reads it after the batches
// have ended.
void DataCompileSession::add_failed_file() { _state->failed.fetch_add(1, std::memory_order_relaxed); }

uint32_t DataCompileSession::failed_files() const { return _state->failed.load(std::memory_order_relaxed); }

const char *DataCompileSession::platform_name(int32_t platform)
{
    static const char *const NAMES[] = {"win32", "x360", "ps3"};
    // Both ends are checked before indexing. The names must stay in the order of the platform
    // constants, with PLATFORM_PS3 as the last.
    return platform >= 0 && platform <= vko::PLATFORM_PS3 ? NAMES[platform] : "";
}

/*
 * Runs one whole data compile on the work manager. compile() opens a session, queues a batch for
 * each enabled pass that has sources, and waits for all of them before it closes the report.
 * Exceptions from queueing or waiting are held back and the first is thrown again after the last
 * wait, while sources that merely failed are counted in the session and become one exception at
 * the end. Only a run that gets past both is marked finished, and the session's destructor depends
 * on that mark to record the new versions.
 */
#include "datacompiler.h"

#include "datacompiler/datacompilesession.h"
#include "datacompiler/filepasses.h"
#include "settings/appenv.h"

#include "veskox/clock/stopwatch.h"
#include "veskox/device/textureproperties.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/threads/workmanager.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <iomanip>
#include <memory>
#include <sstream>

namespace {

using vko::workmanager::Work;
using vko::workmanager::WorkFunction;
using vko::workmanager::WorkManager;

// 0 when there is no manager or it is disabled. granularity() then divides by 2, so 10 paths go in
// steps of 5.
uint32_t worker_count()
{
    const WorkManager *manager = WorkManager::instance();
    return manager && manager->enabled() ? static_cast<uint32_t>(manager->worker_count()) : 0;
}

// One batched pass: its list, its slicer and its batch, alive until waited for.
struct Batch {
    FileList list;
    vko::workmanager::WorkSlicerWhole whole;
    // The 1 is a placeholder; Batches::add replaces it once the length of the list is known.
    vko::workmanager::WorkSlicerFixedGranularity fixed{1};
    // Declared last and so destroyed first, before the list and the slicers it was given.
    std::unique_ptr<Work> work;
};

// The four batched passes run at once; the first error is kept until every
// batch has ended, so that no worker still uses the session when it goes.
class Batches {
public:
    Batches() = default;
    // Unwinding past queued batches (a listing failed): they end first.
    ~Batches()
    {
        // After wait_all the deque is empty and this loop does nothing. Otherwise guarded() keeps
        // an error from leaving the destructor during unwinding, which would end the program.
        for (Batch &batch : _batches)
            guarded([&] { batch.work->wait(); });
    }
    Batches(const Batches &) = delete;
    Batches &operator=(const Batches &) = delete;

    void add(const char *name, FileList list, WorkFunction function, DataCompileSession &session, bool whole)
    {
        if (list.empty())
            return;
        // The batch takes its place in the deque before anything is queued, because the work
        // receives the addresses of its list and slicer.
        Batch &batch = _batches.emplace_back();
        batch.list = std::move(list);
        const auto n = static_cast<uint32_t>(batch.list.size());
        batch.fixed = vko::workmanager::WorkSlicerFixedGranularity(DataCompiler::granularity(n, worker_count()));
        vko::workmanager::WorkSlicer &slicer = whole ? static_cast<vko::workmanager::WorkSlicer &>(batch.whole)
                                                     : batch.fixed;
        batch.work = std::make_unique<Work>(name, n);
        // An error while queueing is kept, not thrown, so the remaining passes are still queued
        // and wait_all reports it.
        guarded([&] { batch.work->add(&batch.list, n, function, &session, slicer); });
    }

    void wait_all()
    {
        for (Batch &batch : _batches)
            guarded([&] { batch.work->wait(); });
        // Emptied before the rethrow, so the destructor does not wait for the same work twice.
        _batches.clear();
        if (_first_error)
            std::rethrow_exception(_first_error);
    }

private:
    template <class Step> void guarded(Step step)
    {
        try {
            step();
        } catch (...) {
            // Later errors are dropped. This runs on the thread that queues and waits, not inside
            // the jobs, so the pointer needs no lock.
            if (!_first_error)
                _first_error = std::current_exception();
        }
    }

    std::deque<Batch> _batches;  // stable addresses: queued jobs hold the lists
    std::exception_ptr _first_error;
};

std::string heading(const DataCompileSession &session)
{
    const DataCompilerSettings &o = session.options();
    if (o.target_platform == o.host_platform)
        return "\n[DataCompiler] NATIVE DATA COMPILE\n\n";
    return std::string("\n[DataCompiler] CROSS COMPILING FOR ") + DataCompileSession::platform_name(o.target_platform) +
           "\n\n";
}

// The XML pass resolves includes through the program's virtual file system;
// at start-up there is none yet, so the compile makes one on its own tree.
class CompileFileSystem {
public:
    explicit CompileFileSystem(vko::FileSystem &files)
    {
        // An existing file system is used as it is, and _made stays empty; otherwise the one made
        // here lives as long as this object.
        if (vko::VirtualFileSystem::instance())
            return;
        _made = std::make_unique<vko::VirtualFileSystem>();
        _made->set_root(&files, false);
    }

private:
    std::unique_ptr<vko::VirtualFileSystem> _made;
};

void run_passes(DataCompileSession &session)
{
    const DataCompilerSettings &o = session.options();
    vko::FileSystem &files = session.file_system();
    const auto listed = [&](FileList list) { return keep_matching_files(list, o.file_patterns); };
    // Must stay declared before batches: if a later step throws, ~Batches first waits for the XML
    // jobs, and only then does the file system they resolve includes through go away.
    std::unique_ptr<CompileFileSystem> virtual_files;
    Batches batches;
    if (o.compile_fonts)
        batches.add("compile fonts", listed(font_sources(files)), &compile_font_batch, session, false);
    if (o.compile_scripts)  // one job: scripts compile one after another
        batches.add("compile luas", listed(script_sources(files)), &compile_script_batch, session, true);
    if (o.compile_xml) {
        virtual_files = std::make_unique<CompileFileSystem>(files);
        batches.add("compile xmls", listed(xml_sources(files)), &compile_xml_batch, session, false);
    }
    batches.wait_all();
    // Read after wait_all, when no job can still raise the count.
    if (const uint32_t failed = session.failed_files()) {
        const std::string text = "[Datacompiler] " + std::to_string(failed) + " files failed to compile";
        vko::ERR << text << std::endl;
        // Leaving by exception skips set_finished() in compile(), so the versions on disk stay as
        // they were.
        throw vko::ErrorWithCStack(text);
    }
}

} // namespace

// Needs the AppEnv instance to exist already.
DataCompiler::DataCompiler(const DataCompilerSettings &settings)
    : DataCompiler(settings, AppEnv::instance()->start_directory)
{
}

// Keeps copies; compile() gives its session a reference to this copy of the settings.
DataCompiler::DataCompiler(const DataCompilerSettings &settings, const std::string &start_directory)
    : _settings(settings), _start_directory(start_directory)
{
}

uint32_t DataCompiler::granularity(uint32_t paths, uint32_t workers)
{
    // 100 paths on 4 workers give 100 / 10 = 10 per job. 5 paths would give 0, which the max
    // raises to 1.
    return std::max<uint32_t>(1, paths / (2 * workers + 2));
}

void DataCompiler::compile()
{
    const vko::Stopwatch stopwatch;
    // Destroyed when compile() returns, so the version file is written after the "FINISHED
    // COMPILING" line.
    DataCompileSession session(_settings, _start_directory);
    vko::TextureProperties::register_creator();
    session.log() << heading(session) << std::flush;
    {
        // The scope must end before run_passes: the workers take the same lock for their entries,
        // and this thread would wait for them while holding it.
        ReportLock lock(session);
        session.write_report_line(std::string("<report platform=\"") +
                                  DataCompileSession::platform_name(_settings.target_platform) + "\">");
    }
    run_passes(session);
    session.set_finished();
    {
        // A run that threw does not get here, so the closing tag marks a completed run.
        ReportLock lock(session);
        session.write_report_line("\t<target path=\"" + session.version_file_path() + "\"/>");
        session.write_report_line("</report>");
    }
    int64_t now = 0;
    stopwatch.sample(now);
    std::ostringstream finished;
    // Without std::fixed the precision means three significant digits: 12.3456 prints as 12.3. The
    // local stream keeps that setting off the shared log.
    finished << "FINISHED COMPILING (" << std::setprecision(3) << stopwatch.seconds_between(now, stopwatch.start_sample())
             << "s)\n\n";
    session.log() << finished.str() << std::flush;
}

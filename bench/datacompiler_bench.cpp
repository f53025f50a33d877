// The data compiler on a generated source tree of 3,000 files (2,000 XML
// documents, 900 bitmap-font descriptions, 100 scripts):
//   Forced/W       a forced compile of every file with W workers; W = 0 is
//                  the peer, the same per-file steps file by file on one
//                  thread. The script pass is one job by design, so
//   ForcedScripts  compiles the scripts alone, reported apart.
//   NoOp/W         a run in which every output is current, against
//   StatSources    stat-ing every source and every output once.

#include "datacompiler.h"

#include "veskox/files/compiledpath.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/threads/workmanager.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"
#include "tests/support/datacompiletree.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <memory>
#include <streambuf>
#include <string>
#include <vector>

namespace {

constexpr int XML_FILES = 2000;
constexpr int FONT_FILES = 900;
constexpr int SCRIPT_FILES = 100;

// Drops the log: thousands of "Compiling " lines a run.
class NullBuffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

std::string font_description(int i)
{
    std::string text = "<font><info face=\"Face " + std::to_string(i) + "\" size=\"16\"/>"
                       "<common lineHeight=\"18\" base=\"14\" scaleW=\"256\" scaleH=\"256\"/><chars>";
    for (int c = 32; c < 128; ++c)
        text += "<char id=\"" + std::to_string((c * 37) % 96 + 32) + "\" x=\"" + std::to_string(c * 3) +
                "\" y=\"4\" width=\"9\" height=\"12\" xoffset=\"0\" yoffset=\"1\" xadvance=\"10\"/>";
    text += "</chars><kernings>";
    for (int k = 0; k < 40; ++k)
        text += "<kerning first=\"" + std::to_string(90 - k) + "\" second=\"" + std::to_string(40 + k) +
                "\" ammount=\"-1\"/>";
    return text + "</kernings></font>";
}

std::string unit_document(int i)
{
    std::string text = "<unit name=\"unit_" + std::to_string(i) + "\">";
    for (int b = 0; b < 12; ++b)
        text += "<body name=\"b" + std::to_string(b) + "\" mass=\"1.5\"><shape type=\"box\" size=\"1 2 3\"/></body>";
    return text + "<script file=\"lib/unit\"/></unit>";
}

std::string script(int i)
{
    std::string text = "local M = {}\n";
    for (int f = 0; f < 20; ++f)
        text += "function M.f" + std::to_string(f) + "(a, b)\n  local t = {a, b, " + std::to_string(i) +
                "}\n  for k = 1, #t do a = a + t[k] * 2 end\n  return a .. 'x'\nend\n";
    return text + "return M\n";
}

// Folders of about a hundred files each, as data trees keep them.
struct SourceTree {
    SourceTree()
    {
        for (int i = 0; i < XML_FILES; ++i)
            tree.write("data/units/group" + std::to_string(i / 100) + "/unit" + std::to_string(i) + ".xml",
                       unit_document(i));
        for (int i = 0; i < FONT_FILES; ++i) {
            const std::string folder = i < 100 ? "data/fonts/" : "local/l" + std::to_string(i / 100) + "/fonts/";
            tree.write(folder + "font" + std::to_string(i) + ".fnt", font_description(i));
        }
        for (int i = 0; i < SCRIPT_FILES; ++i)
            tree.write("data/lib/group" + std::to_string(i / 25) + "/script" + std::to_string(i) + ".lua", script(i));
    }
    vko::testing::DataCompileTree tree;
};

SourceTree &source_tree()
{
    static SourceTree *tree = new SourceTree;
    return *tree;
}

class FixedWorkers : public vko::workmanager::ThreadPolicy {
public:
    explicit FixedWorkers(int count) : _count(count) {}
    void describe_workers(std::vector<vko::workmanager::WorkerDescription> &workers) const override
    {
        for (int i = 0; i < _count; ++i)
            workers.push_back({"vkoBenchWorker", vko::platform::CpuMask(), 2});
    }

private:
    int _count;
};

// The workers of one benchmark, none for 0; the log silenced meanwhile.
class Workers {
public:
    explicit Workers(int count) : _previous(vko::INF.rdbuf(&_null))
    {
        static bool configured = false;
        if (!configured) {
            source_tree().tree.write("veskox.cfg", "[all]\nworkmanager_disabled = true\n");
            vko::ConfigFile::load(source_tree().tree.root() + "veskox.cfg", {});
            configured = true;
        }
        _threads = std::make_unique<vko::ThreadManager>("Main");
        if (count > 0)
            _manager = std::make_unique<vko::workmanager::WorkManager>(FixedWorkers(count));
    }
    ~Workers()
    {
        _manager.reset();
        _threads.reset();
        vko::INF.rdbuf(_previous);
    }

private:
    NullBuffer _null;
    std::streambuf *_previous;
    std::unique_ptr<vko::ThreadManager> _threads;
    std::unique_ptr<vko::workmanager::WorkManager> _manager;
};

void compile(const DataCompilerSettings &settings)
{
    DataCompiler(settings, source_tree().tree.root()).compile();
}

// User and system time of every thread of the process, in ms: on a shared
// machine the work done, where the wall time says how much of it overlapped.
double process_cpu_ms()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval &t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Runs the loop, adding the process's time per iteration as a counter.
template <class Body> void timed_loop(benchmark::State &state, Body body)
{
    const double before = process_cpu_ms();
    for (auto _ : state)
        body();
    state.counters["process_cpu_ms"] = (process_cpu_ms() - before) / static_cast<double>(state.iterations());
}

void Forced(benchmark::State &state)
{
    source_tree();
    Workers workers(static_cast<int>(state.range(0)));
    DataCompilerSettings settings;
    settings.force = true;
    timed_loop(state, [&] { compile(settings); });
    state.SetItemsProcessed(state.iterations() * (XML_FILES + FONT_FILES + SCRIPT_FILES));
}
BENCHMARK(Forced)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void ForcedScripts(benchmark::State &state)
{
    source_tree();
    Workers workers(static_cast<int>(state.range(0)));
    DataCompilerSettings settings;
    settings.force = true;
    settings.compile_fonts = settings.compile_xml = false;
    timed_loop(state, [&] { compile(settings); });
    state.SetItemsProcessed(state.iterations() * SCRIPT_FILES);
}
BENCHMARK(ForcedScripts)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void NoOp(benchmark::State &state)
{
    source_tree();
    Workers workers(static_cast<int>(state.range(0)));
    compile(DataCompilerSettings());  // every output current from here on
    timed_loop(state, [&] { compile(DataCompilerSettings()); });
    state.SetItemsProcessed(state.iterations() * (XML_FILES + FONT_FILES + SCRIPT_FILES));
}
BENCHMARK(NoOp)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The least a no-op run must do: one stat of each source and of its output.
void StatSources(benchmark::State &state)
{
    source_tree();
    std::vector<std::string> paths;
    const std::string root = source_tree().tree.root();
    for (int i = 0; i < XML_FILES; ++i) {
        const std::string source = "data/units/group" + std::to_string(i / 100) + "/unit" + std::to_string(i);
        paths.push_back(root + source + ".xml");
        paths.push_back(root + "compiled/win32/" + source + ".xmb");
    }
    for (int i = 0; i < FONT_FILES; ++i) {
        const std::string folder = i < 100 ? "data/fonts/" : "local/l" + std::to_string(i / 100) + "/fonts/";
        paths.push_back(root + folder + "font" + std::to_string(i) + ".fnt");
        paths.push_back(root + "compiled/win32/" + folder + "font" + std::to_string(i) + ".blb");
    }
    for (int i = 0; i < SCRIPT_FILES; ++i) {
        const std::string source = "data/lib/group" + std::to_string(i / 25) + "/script" + std::to_string(i);
        paths.push_back(root + source + ".lua");
        paths.push_back(root + "compiled/win32/" + source + ".luc");
    }
    {
        Workers none(0);
        compile(DataCompilerSettings());
    }
    timed_loop(state, [&] {
        int64_t newest = 0;
        for (const std::string &path : paths) {
            struct stat st;
            if (::stat(path.c_str(), &st) == 0)
                newest = std::max<int64_t>(newest, st.st_mtim.tv_nsec);
        }
        benchmark::DoNotOptimize(newest);
    });
    state.SetItemsProcessed(state.iterations() * (XML_FILES + FONT_FILES + SCRIPT_FILES));
}
BENCHMARK(StatSources)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

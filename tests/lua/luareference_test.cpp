// The engine's Lua next to a build of the same source without our core
// changes: as long as no new option is used, compiled chunks are byte for
// byte the same and programs print the same. The programs are the test
// programs of the Lua distribution and a few of ours, run through the
// distribution's own stand-alone lua and luac built over each library.

#include "luatesting.h"

#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vko::platform::ProcessOptions;
using vko::platform::ProcessResult;
using vko::platform::run_capture;

// One stand-alone interpreter and compiler pair built over one library. The name also becomes the
// build's subdirectory in the sandbox, so it has to differ between builds, or their copies and
// output files would collide.
struct Build {
    const char *name;
    const char *lua;
    const char *luac;
};

const Build engine{"engine", VKO_TEST_LUA, VKO_TEST_LUAC};
const Build reference{"reference", VKO_TEST_LUA_REFERENCE, VKO_TEST_LUAC_REFERENCE};

std::vector<fs::path> program_dirs()
{
    return {VKO_LUA_TEST_PROGRAMS, VKO_LUA_OUR_PROGRAMS};
}

// Lists the file names of the programs without their directories. The chunk suite takes its
// parameters from this list while tests are being registered, before any sandbox exists, so it
// reads the source directories directly.
std::vector<std::string> program_names()
{
    std::vector<std::string> names;
    for (const fs::path &dir : program_dirs()) {
        // With the error code, a directory that cannot be opened yields no entries instead of an
        // exception during registration. The list then just gets shorter, which AllAreThere turns
        // into a failure.
        std::error_code ec;
        for (const fs::directory_entry &e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".lua")
                names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorting keeps the order of the test cases stable
    // between runs and machines.
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest accepts only letters, digits and underscores in parameter names, so
// "trace-globals.lua" becomes "trace_globals". Two files that differ only in '-' and '_' would
// clash here.
std::string test_name(const std::string &file)
{
    std::string name = file.substr(0, file.rfind('.'));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// A scratch directory per build with copies of every program, since some
// programs write files where they run.
class Sandbox {
public:
    Sandbox()
    {
        // mkdtemp replaces the six X's in place, so it needs a writable buffer. The pointer it
        // returns points into that buffer, and root_ takes its own copy before the string goes out
        // of scope.
        std::string pattern = (fs::temp_directory_path() / "vko-lua-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        for (const Build *build : {&engine, &reference}) {
            fs::create_directories(dir(*build));
            // Both source directories are flattened into one. copy_file throws when the target
            // exists, so a program name may appear in only one of them.
            for (const fs::path &from : program_dirs())
                for (const fs::directory_entry &e : fs::directory_iterator(from))
                    if (e.path().extension() == ".lua")
                        fs::copy_file(e.path(), dir(*build) / e.path().filename());
            // Both text files serve as standard input for run cases that redirect io.input: this
            // one for "table", listing.txt for "globals". Each build gets identical content.
            std::ofstream(dir(*build) / "table-input.txt") << "alpha 1\nalpha 2\n\"beta\" 3\ngamma\n";
            std::ofstream(dir(*build) / "listing.txt")
                << "main <bisect.lua:0,0> (2 instructions)\n"
                   "\t1\t[3]\tGETGLOBAL\t0 -1\t; print\n"
                   "\t2\t[7]\tSETGLOBAL\t0 -2\t; delta\n"
                   "\t3\t[8]\tGETGLOBAL\t1 -3\t; math\n";
        }
    }
    ~Sandbox()
    {
        // The error code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path dir(const Build &build) const { return root_ / build.name; }

private:
    fs::path root_;
};

// Built on first use and shared by all tests of the process. The two threads of run_both may
// arrive here together; initialisation of a local static is thread-safe, so only one of them
// builds it. Files left by one test, such as chunk.luac, stay until another run overwrites them.
const Sandbox &sandbox()
{
    static Sandbox instance;
    return instance;
}

// Runs the program inside its build's own directory, so relative file names in argv resolve to
// that build's copies. The two executables have different paths, which would make equal messages
// differ, so each occurrence of argv[0] in the output becomes "lua". The search restarts from the
// beginning after each replacement; it ends only because argv[0] does not occur in the word put in
// its place.
ProcessResult run_in_sandbox(const Build &build, std::vector<std::string> argv)
{
    ProcessOptions options;
    options.working_directory = sandbox().dir(build).string();
    options.timeout_ms = 120000;
    ProcessResult result = run_capture(argv, options);
    // The interpreter names itself in its messages.
    for (std::string *text : {&result.out, &result.err})
        for (size_t at; (at = text->find(argv[0])) != std::string::npos;)
            text->replace(at, argv[0].size(), "lua");
    return result;
}

// Runs the same command line over both builds at once.
std::pair<ProcessResult, ProcessResult> run_both(bool compiler, const std::vector<std::string> &args)
{
    // std::async copies argv into the new thread, while the build goes by reference, which is fine
    // for the namespace-scope constants passed here.
    auto start = [&](const Build &build) {
        std::vector<std::string> argv{compiler ? build.luac : build.lua};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::async(std::launch::async, run_in_sandbox, std::cref(build), argv);
    };
    // Both runs are started before either result is awaited; calling get() on the first before
    // starting the second would run them one after the other.
    auto e = start(engine);
    auto r = start(reference);
    return {e.get(), r.get()};
}

// Guards the chunk suite against shrinking unnoticed when a program directory is missing or
// incomplete, since program_names() reports no error itself.
TEST(LuaReferencePrograms, AllAreThere)
{
    const std::vector<std::string> names = program_names();
    EXPECT_GE(names.size(), 19u + 3u);
    for (const char *expected : {"bisect.lua", "life.lua", "xd.lua", "numbers.lua", "language.lua", "collector.lua"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
}

class LuaReferenceChunk : public ::testing::TestWithParam<std::string> {};

// Compiles one program with both luacs and then in process, and holds both engine results against
// the reference chunk, once with and once without debug information.
TEST_P(LuaReferenceChunk, IsByteIdenticalPlainAndStripped)
{
    const std::string &program = GetParam();
    const std::string source = vko_luatest::read_file((sandbox().dir(engine) / program).string());
    ASSERT_FALSE(source.empty());
    for (bool strip : {false, true}) {
        SCOPED_TRACE(strip ? "stripped" : "with debug information");
        std::vector<std::string> args;
        if (strip)
            args.push_back("-s");
        // The program is given by its bare name because the chunk's debug information records the
        // source name. Both luacs therefore store "@" plus that name, the same name the in-process
        // compile below passes; a full path would differ per sandbox.
        args.insert(args.end(), {"-o", "chunk.luac", program});
        auto [e, r] = run_both(true, args);
        // The reference is checked first, so a program that does not compile at all is not blamed
        // on the engine.
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(e.exit_code, 0) << e.err;
        const std::string reference_chunk = vko_luatest::read_file((sandbox().dir(reference) / "chunk.luac").string());
        const std::string engine_chunk = vko_luatest::read_file((sandbox().dir(engine) / "chunk.luac").string());
        // Makes sure a real chunk was read: a missing file reads as an empty string, and two empty
        // strings would compare equal.
        ASSERT_EQ(reference_chunk.compare(0, 4, "\x1bLua"), 0);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two binary chunks.
        EXPECT_TRUE(engine_chunk == reference_chunk) << "engine luac differs";

        // Through the engine's API: lua_load with first line 1, then the
        // chunk writer without byte swapping.
        const vko_luatest::Compiled api = vko_luatest::compile(source, "@" + program, {strip, false, nullptr, 1});
        ASSERT_EQ(api.status, 0) << api.error;
        EXPECT_TRUE(api.chunk == reference_chunk) << "compile through the API differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, LuaReferenceChunk, ::testing::ValuesIn(program_names()),
                         [](const ::testing::TestParamInfo<std::string> &info) { return test_name(info.param); });

// One command line for the stand-alone interpreter; args follow the interpreter's path unchanged.
struct RunCase {
    const char *name;
    std::vector<std::string> args;
    // What the reference must exit with; the engine is then compared with the reference, not with
    // this number.
    int exit_code = 0;
    const char *written_file = nullptr;  // a file the program writes, compared too
};

// Chunks given with -e run before the script and fix what would vary between runs or supply its
// input: "fib" gets a clock that stays at 0, "xd" reads life.lua. "trace_calls" loads its module
// with -l before bisect.lua starts. "readonly" is expected to end in an error, hence exit code 1.
const RunCase run_cases[] = {
    {"bisect", {"bisect.lua"}},
    {"cf", {"cf.lua"}},
    {"echo", {"echo.lua", "one", "two words", ""}},
    {"env", {"env.lua"}},
    {"factorial", {"factorial.lua"}},
    {"fib", {"-e", "os.clock = function() return 0 end", "fib.lua"}},
    {"fibfor", {"fibfor.lua"}},
    {"globals", {"-e", "io.input('listing.txt')", "globals.lua"}},
    {"hello", {"hello.lua"}},
    {"life", {"life.lua"}},
    {"luac", {"luac.lua", "sort.lua"}, 0, "luac.out"},
    {"printf", {"-e", "os.date = function() return 'today' end", "printf.lua"}},  // the two runs may straddle a second
    {"readonly", {"readonly.lua"}, 1},
    {"sieve", {"-e", "N=500", "sieve.lua"}},
    {"sort", {"sort.lua"}},
    {"table", {"-e", "io.input('table-input.txt')", "table.lua"}},
    {"trace_calls", {"-ltrace-calls", "bisect.lua"}},
    {"trace_globals", {"trace-globals.lua"}},
    {"xd", {"-e", "io.input('life.lua')", "xd.lua"}},
    {"numbers", {"numbers.lua"}},
    {"language", {"language.lua"}},
    {"collector", {"collector.lua"}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.name;
}

class LuaReferenceRun : public ::testing::TestWithParam<RunCase> {};

// The reference has to behave as the case says before the comparison means anything: it must exit
// as expected and, unless the case names a written file, print something. Two runs that failed
// alike without output would otherwise pass.
TEST_P(LuaReferenceRun, PrintsTheSame)
{
    const RunCase &c = GetParam();
    auto [e, r] = run_both(false, c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (!c.written_file) {
        EXPECT_FALSE(r.out.empty() && r.err.empty()) << "the program said nothing";
    }
    EXPECT_EQ(e.exit_code, r.exit_code);
    // Only the first 2000 characters of each output are shown on failure, though the whole text is
    // compared.
    EXPECT_TRUE(e.out == r.out) << "standard output differs:\n" << e.out.substr(0, 2000) << "\n----\n"
                                << r.out.substr(0, 2000);
    EXPECT_EQ(e.err, r.err);
    if (c.written_file) {
        const std::string written = vko_luatest::read_file((sandbox().dir(reference) / c.written_file).string());
        EXPECT_FALSE(written.empty());
        EXPECT_TRUE(vko_luatest::read_file((sandbox().dir(engine) / c.written_file).string()) == written);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, LuaReferenceRun, ::testing::ValuesIn(run_cases),
                         [](const ::testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

// Shows that numbers are single precision in both builds. The float nearest 0.1 prints with 14
// significant digits as 0.10000000149012, and 2^24 + 1 = 16777217 has no float of its own, so it
// rounds to 16777216.
TEST(LuaReferenceRunFloat, PrintShowsTheFloatValue)
{
    auto [e, r] = run_both(false, {"-e", "print(0.1, 2^24 + 1)"});
    EXPECT_EQ(e.out, "0.10000000149012\t16777216\n");
    EXPECT_EQ(r.out, e.out);
}

} // namespace

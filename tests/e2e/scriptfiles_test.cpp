// Script file calls on the data root and on symbolic links, through the
// server on a copy of the sample tree. A link in the start directory is a
// file of that layer: refused while the user folder takes the writes, the
// link alone removed when the start directory takes them, what it points to
// kept either way. Deleting the root is a script error the program can
// catch, and the run goes on to its normal end.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

constexpr const char ROOT_ERROR[] = "error [File] Cannot delete the data root";

struct Call {
    const char *code;                 // P is the path of the call
    const char *path;
    const char *with_user_folder;     // the answer, or the start of the error
    const char *start_directory_writes;
};

const Call CALLS[] = {
    {"File:delete_file(P)", "dirlink", "false", "true"},
    {"File:delete_file(P)", "/dirlink/keep.txt", "false", "false"},
    {"File:delete_file(P)", "data/filelink.txt", "false", "true"},
    {"File:delete_file(P)", "data/../dirlink", "false", "false"},
    // Named by its disk path, a link beside the tree is no data path.
    {"File:delete_file(OUTSIDE .. P)", "loose", "false", "false"},
    {"File:delete_file(P)", "", ROOT_ERROR, ROOT_ERROR},
    {"File:delete_file(P)", ".", ROOT_ERROR, ROOT_ERROR},
    {"File:delete_file(P)", "/", ROOT_ERROR, ROOT_ERROR},
    {"File:delete_file(P)", "\\\\", ROOT_ERROR, ROOT_ERROR},
    {"File:delete_file(P)", "data/..", ROOT_ERROR, ROOT_ERROR},
    {"File:delete_file(P)", "/data/./..", ROOT_ERROR, ROOT_ERROR},
    {"File:make_dir(P)", "", "false", "false"},
    {"File:open(P, 'w'):is_open()", "/", "false", "false"},
    {"File:can_write_to(P)", "data/filelink.txt", "true", "true"},
};

std::string program(const std::string &outside)
{
    std::string text = "OUTSIDE = '" + outside + "'\n"
                       "local function call(n, code, path)\n"
                       "    P = path\n"
                       "    local ok, answer = coroutine.resume(coroutine.create(loadstring('return ' .. code)))\n"
                       "    print('call ' .. n .. ' = ' .. (ok and tostring(answer) or 'error ' .. tostring(answer)))\n"
                       "end\n"
                       "function init()\n";
    for (size_t n = 0; n < std::size(CALLS); ++n)
        text += "    call(" + std::to_string(n) + ", \"" + CALLS[n].code + "\", '" + CALLS[n].path + "')\n";
    return text + "end\n";
}

struct LinkTree : StartupTree {
    explicit LinkTree(const std::string &settings) : StartupTree("<context/>", settings)
    {
        add_application_data();
        outside.write("precious/keep.txt", "keep");
        std::filesystem::create_directory_symlink(outside / "precious", tree / "dirlink");
        std::filesystem::create_symlink(outside / "precious/keep.txt", tree / "data/filelink.txt");
        std::filesystem::create_symlink(outside / "precious", outside / "loose");
        tree.write(vko_e2e::BOOT_PROGRAM, program(outside.path()) + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    }
    vko::testing::TempDir outside;
};

// The line of the call's answer, up to its end or the error's text.
std::string answer(const std::string &out, size_t n)
{
    const std::string mark = "call " + std::to_string(n) + " = ";
    const size_t at = out.find(mark);
    if (at == std::string::npos)
        return "(no answer)";
    const std::string line = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
    // An error's text begins with where the script stood.
    const size_t text = line.find("[File]");
    return line.rfind("error ", 0) == 0 && text != std::string::npos ? "error " + line.substr(text) : line;
}

TEST(ScriptFiles, LinksAndTheRootAreRefusedAndTheRunGoesOn)
{
    for (const bool user_folder : {true, false}) {
        SCOPED_TRACE(user_folder ? "the user folder takes the writes" : "the start directory takes the writes");
        const LinkTree links(user_folder ? "" : "disable_userfolder = true\n");
        const ServerRun run = links.run(VKO_SERVER_BINARY, {});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        for (size_t n = 0; n < std::size(CALLS); ++n) {
            const Call &c = CALLS[n];
            SCOPED_TRACE(std::string(c.code) + " with P = \"" + c.path + "\"");
            const std::string expected = user_folder ? c.with_user_folder : c.start_directory_writes;
            EXPECT_EQ(answer(run.out, n).substr(0, expected.size()), expected) << answer(run.out, n);
        }
        EXPECT_EQ(links.outside.read("precious/keep.txt"), "keep");
        EXPECT_TRUE(std::filesystem::is_symlink(links.outside / "loose"));
        EXPECT_EQ(std::filesystem::is_symlink(links.tree / "dirlink"), user_folder);
        EXPECT_EQ(std::filesystem::is_symlink(links.tree / "data/filelink.txt"), user_folder);
        for (const char *kept : {"db/info.xml", "compiled/win32/index.bdb", "data/settings/scenes.xml"})
            EXPECT_TRUE(links.tree.exists(kept)) << kept;
    }
}

} // namespace

// Saved games through the executable: the files Save writes, byte for byte;
// the loads it refuses and the one it runs at the next frame; and the
// sample level's crates saved, disturbed and brought back where they rested.

#include "harness.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

std::string both(const ServerRun &run) { return "stdout:\n" + run.out + "\nstderr:\n" + run.err; }

std::string u32(uint32_t value) { return std::string(reinterpret_cast<const char *>(&value), 4); }

uint32_t u32_at(const std::string &bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

const std::string MAGIC("\x26\x6B\x84\xF2", 4);
const std::string EMPTY_TABLE = u32(0xAAB9E1DE) + u32(0);

// The saves folder the run made below the user's data folder.
std::string saves_folder(const StartupTree &server)
{
    for (const auto &entry : std::filesystem::recursive_directory_iterator(server.user_data.path()))
        if (entry.is_directory() && entry.path().filename() == "saves")
            return entry.path().string() + "/";
    return "";
}

std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

const char *const WRITING_PROGRAM = R"(
function init()
    show('class', class_of(Save))
    show('empty world', Save:save('save1.sav', 'first'))
    show('without info', Save:save('save3.sav'))
    show('info alone', Save:save_info('save2.sav', {level = 3}), Save:load_info('save2.sav').level)
    show('missing', Save:load('save5.sav'), Save:exists('save5.sav'), Save:load_info('save5.sav'))
    show('exists', Save:exists('save1.sav'), Save:exists('bad.sav'))
end
)";

const char *const LOADING_PROGRAM = R"(
function init()
    for _, name in ipairs({'save6.sav', 'save7.sav', 'save8.sav'}) do
        show(name, Save:load(name), Save:load_info(name))
    end
    show('info file', Save:load('save2.sav'))
    show('pending', Save:can_save(), Save:is_saving(), Save:is_loading())
end
frame = 0
function update()
    frame = frame + 1
    show('frame', frame)
    if frame == 2 then Application:quit() end
end
function render() end
)";

TEST(Saves, SaveWritesTheBlockTheInfoValueAndTheTrailerAndRefusesWhatItCannotRead)
{
    StartupTree server;
    server.add_application_data();
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF +
                                                 WRITING_PROGRAM + vko_e2e::QUIT_AFTER_FIRST_FRAME);
    const ServerRun written = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(written.exit_code, 0) << both(written);
    vko_e2e::expect_in_order(
        written.out,
        {
            "class = Save, userdata: 0xc9cc8cce, true, can_save exists is_loading is_saving load load_info save save_info\n",
            "empty world = true\n",
            "without info = true\n",
            "info alone = true, 3\n",
            "missing = false, false, nil\n",
            "exists = true, false\n",
        });
    EXPECT_NE(written.err.find("[Save] Could not find save5.sav\n"), std::string::npos) << both(written);

    const std::string folder = saves_folder(server);
    ASSERT_FALSE(folder.empty());
    // No units: the 12-byte header, the global table, the string table at
    // 12 plus the table's size; then the info value and the trailer.
    const std::string block = u32(2) + u32(12 + EMPTY_TABLE.size()) + u32(0) + EMPTY_TABLE + u32(0);
    const std::string info = u32(0xB45CFFE0) + std::string("first", 6);
    EXPECT_EQ(file_bytes(folder + "save1.sav"), block + info + u32(block.size()) + MAGIC);
    EXPECT_EQ(file_bytes(folder + "save3.sav"), block + u32(0x852438D0) + u32(block.size()) + MAGIC);
    const std::string info_file = file_bytes(folder + "save2.sav");
    ASSERT_GE(info_file.size(), 8u);
    EXPECT_EQ(u32_at(info_file, 0), 0xAAB9E1DEu); // the info value from offset 0
    EXPECT_EQ(info_file.substr(info_file.size() - 8), u32(0) + MAGIC);

    const std::string good = file_bytes(folder + "save1.sav");
    write_file(folder + "save6.sav", good.substr(0, good.size() - 1) + "\xF3");
    write_file(folder + "save7.sav", good.substr(0, good.size() - 8) + u32(good.size() + 1) + MAGIC);
    write_file(folder + "save8.sav", good.substr(0, 5));
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + LOADING_PROGRAM);
    const ServerRun loaded = server.run(VKO_SERVER_BINARY, {});
    ASSERT_EQ(loaded.exit_code, 0) << both(loaded);
    vko_e2e::expect_in_order(loaded.out, {
                                             "save6.sav = false, nil\n",
                                             "save7.sav = false, nil\n",
                                             "save8.sav = false, nil\n",
                                             "info file = true\n",
                                             "pending = true, false, false\n",
                                             "frame = 1\n",
                                             "frame = 2\n",
                                         });
    for (const char *name : {"save6.sav", "save7.sav", "save8.sav"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vko_e2e::count(loaded.err, std::string("[Save] File is corrupt ") + name + "\n"), 2u)
            << both(loaded);
    }
    EXPECT_NE(loaded.err.find("[Save] Could not load save2.sav: "), std::string::npos) << both(loaded);
    EXPECT_NE(loaded.err.find("Unknown save file version."), std::string::npos) << both(loaded);

    // A name the saved-games folder does not take is a script error.
    server.tree.write(vko_e2e::BOOT_PROGRAM, "function init() Save:save('bad.sav') end\n" +
                                                 std::string(vko_e2e::QUIT_AFTER_FIRST_FRAME));
    const ServerRun refused = server.run(VKO_SERVER_BINARY, {"-q"});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("Saves must be named saveX.sav, with X between 0 and 9 inclusive. Wrong filename: "
                               "bad.sav"),
              std::string::npos)
        << both(refused);
    EXPECT_FALSE(std::filesystem::exists(folder + "bad.sav"));
}

} // namespace

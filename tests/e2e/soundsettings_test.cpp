// The sound settings through the server: the global "SoundSettings" and its
// class, the nil renderer of a tree without a sound configuration, and
// OpenAL Soft's null backend probed when the configuration allows every
// renderer, quietly whatever the environment names as drivers.

#include "harness.h"
#include "mainentry.h"
#include "startuptree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

namespace {

using vko_e2e::ServerRun;
using vko_e2e::StartupTree;

const char *const PROGRAM = R"(
function init()
    show('class', class_of(SoundSettings))
    show('renderer', SoundSettings:settings_renderer())
    show('renderers', '{' .. table.concat(SoundSettings:renderers(), ',') .. '}')
    show('voices', SoundSettings:available_voices('OpenAL Soft'))
    show('effects of OpenAL Soft', SoundSettings:supports_effects('OpenAL Soft'))
    SoundSettings:set_settings('Generic Software', true, '')
    show('after set_settings', SoundSettings:settings_renderer(), SoundSettings:settings_effects(),
        SoundSettings:settings_quality())
end
)";

// The application data with a compiled index holding the "sound_config"
// entry, when a configuration is given.
ServerRun run_tree(const std::optional<std::string> &configuration)
{
    StartupTree server;
    server.add_application_data();
    if (configuration)
        vko_e2e::write_main_entry(server, "sound_config", "sound_config", *configuration);
    server.tree.write(vko_e2e::BOOT_PROGRAM, std::string(vko_e2e::SHOW_ANSWERS) + vko_e2e::CLASS_OF + PROGRAM +
                                                 vko_e2e::QUIT_AFTER_FIRST_FRAME);
    return server.run(VKO_SERVER_BINARY, {});
}

const char *const CLASS_LINE = "class = DeviceInfo, userdata: 0x8a74f6c5, true, autodetect_settings available_voices "
                               "enabled qualities renderers set_settings settings_effects settings_quality "
                               "settings_renderer supports_effects supports_quality\n";

TEST(SoundSettingsThroughTheServer, WithoutAConfigurationTheRendererIsNil)
{
    const ServerRun run = run_tree(std::nullopt);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.err.find(vko_e2e::NO_SOUND_CONFIGURATION_LINE), std::string::npos) << run.err;
    vko_e2e::expect_in_order(run.out, {CLASS_LINE, "renderer = nil\n", "renderers = {}\n",
                                       "after set_settings = Generic Software, true, \n"});
}

// Saves the variable and takes it out of the environment the server inherits.
class WithoutVariable {
public:
    explicit WithoutVariable(const char *name) : _name(name)
    {
        if (const char *value = std::getenv(name))
            _saved = value;
        unsetenv(name);
    }
    ~WithoutVariable()
    {
        if (_saved)
            setenv(_name, _saved->c_str(), 1);
    }

private:
    const char *_name;
    std::optional<std::string> _saved;
};

TEST(SoundSettingsThroughTheServer, EveryRendererAllowedFindsTheNullBackend)
{
    WithoutVariable drivers("ALSOFT_DRIVERS");
    const ServerRun run =
        run_tree("<sound_config><devices><device name=\"custom\" max_voices=\"128\"/></devices></sound_config>");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    vko_e2e::expect_in_order(run.out, {CLASS_LINE, "renderer = OpenAL Soft\n", "renderers = {OpenAL Soft}\n",
                                       "voices = 128\n", "effects of OpenAL Soft = true\n",
                                       "after set_settings = Generic Software, true, \n"});
    // No settings file in the tree: autodetected.
    EXPECT_NE(run.err.find("ERR\t[OpenAL] Could not parse settings xml /data/settings/sound_settings.xml\n"),
              std::string::npos)
        << run.err;
    // No backend but the null one was tried: the error stream holds the
    // server's own lines only.
    EXPECT_EQ(run.err.find("ALSA"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("AL lib"), std::string::npos) << run.err;
    std::istringstream lines(run.err);
    for (std::string line; std::getline(lines, line);) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(line.rfind("ERR\t", 0) == 0 || line.rfind("WRN\t", 0) == 0);
    }
}

} // namespace

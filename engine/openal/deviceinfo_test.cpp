/*
 * Checks how the sound device's settings are worked out from the sound configuration in the
 * database, the devices a fake OpenAL offers, the sound card and the user's settings file. Tests
 * on the SoundSettings fixture put these inputs in place first and then call load(), which builds
 * a new DeviceInfo from them and keeps what it wrote to the ERR and INF channels. Loops that load
 * once per case share one database, disk and fake, so they first clear or overwrite what the case
 * before left. Results are compared as names, as lines of describe() and as channel text. The last
 * tests leave that fixture: one runs on OpenAL Soft itself, another asks the same questions
 * through Lua.
 */
#include "openal/deviceinfo.h"

#include "tests/support/channelcapture.h"
#include "tests/support/databasetesting.h"
#include "tests/support/diskvfs.h"
#include "tests/support/fakeopenal.h"
#include "tests/support/scripttesting.h"
#include "platform/system.h"
#include "veskox/config/database.h"
#include "veskox/script/scripthost.h"
#include "veskox/utility/debugstream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using openal::DeviceInfo;
using openal::RendererInfo;
using vko::idstring;
using vko::testing::ChannelCapture;
using vko::testing::FakeOpenAL;

using Device = FakeOpenAL::Device;

// Matched letter by letter, channel prefix and line end included, so a change to the wording of
// the message has to be made here too.
const char *const NO_CONFIG_LINE = "[DeviceInfo] No sound configuration found in database. Using nil device.\n";
// The path in this text is DeviceInfo::SETTINGS_FILE. The line is expected both when the file is
// missing and when it does not parse.
const char *const NO_SETTINGS_FILE_LINE = "[OpenAL] Could not parse settings xml /data/settings/sound_settings.xml\n";
// A configuration allowing every renderer, with more elements when given.
std::string any_renderer(const std::string &more = "")
{
    // The one device setting is named "custom", not "nil", which is what lets a load go on to
    // probing. The extra elements go beside the devices element, inside the root, where the
    // workarounds are looked for.
    return "<sound_config><devices><device name=\"custom\" max_voices=\"64\"/></devices>" + more + "</sound_config>";
}
// Lives as long as the program, so the case tables may keep its c_str() pointer. A pointer into a
// temporary any_renderer() would dangle before the loop runs.
const std::string ANY_RENDERER = any_renderer();

// A data tree with a main database: the sound configuration entry and the
// settings file are written by each test that wants them.
class SoundSettings : public ::testing::Test {
protected:
    // Makes the entry known to the database and puts its text at the path the database gives for
    // it. Without the first step a load finds no configuration at all, which is a case of its own.
    void write_config(const std::string &text)
    {
        const vko::DatabaseEntry entry = vko::testing::letter_entry("sound_config", "sound_config", {}, "xml");
        main.add_entry(entry, false, true);
        files.dir.write(main.file_path(entry), text);
    }
    // The path is SETTINGS_FILE without its leading slash, because it is taken relative to the
    // test's directory. Writing again replaces the text of an earlier case.
    void write_settings(const std::string &text) { files.dir.write("data/settings/sound_settings.xml", text); }

    // Loads into a new DeviceInfo with the channels captured.
    DeviceInfo &load(const openal::SoundCard &card = {})
    {
        // The captures must exist before the load, since the load itself writes the lines the
        // tests compare. They end with this function, so a test that wants the lines of later
        // queries opens a capture of its own.
        ChannelCapture err_capture(vko::ERR), inf_capture(vko::INF);
        // The new object is built before the assignment destroys the old one, so for a moment both
        // exist when a loop loads again. References a test kept into the earlier object dangle
        // from here on.
        info = std::make_unique<DeviceInfo>();
        info->load_settings(card);
        err = err_capture.text();
        inf = inf_capture.text();
        return *info;
    }

    // Keeps the order of the list, so comparing with a vector checks the order of enumeration as
    // well as the names.
    static std::vector<std::string> names(const DeviceInfo &info)
    {
        std::vector<std::string> out;
        for (const RendererInfo &r : info.renderers())
            out.push_back(r.name.s());
        return out;
    }

    // The order of these members matters: the database is given the address of the file system
    // above it. Members are destroyed from the last to the first, so the DeviceInfo goes while the
    // fake OpenAL and the database still exist.
    vko::testing::DiskVFS files;
    vko::MainDatabase main{false, &files.vfs, "db"};
    FakeOpenAL al;
    std::unique_ptr<DeviceInfo> info;
    std::string err, inf;
};

// Name, voices, formats and flags of each renderer.
std::string describe(const std::vector<RendererInfo> &renderers)
{
    // One line per renderer in list order, so one string comparison catches a missing, extra or
    // reordered renderer as well as a wrong field. The available flag is not printed.
    std::string out;
    for (const RendererInfo &r : renderers) {
        std::ostringstream line;
        // Only the two formats are in hexadecimal: 0x1300 and 0x1301 read "1300/1301", while 128
        // voices stay "128". A flag that is off leaves no trace, so a line without " efx" means no
        // effects.
        line << r.name.c_str() << " kind " << r.kind << " voices " << r.voices << " formats " << std::hex
             << r.mono_ima4_format << "/" << r.stereo_ima4_format << std::dec << (r.efx ? " efx" : "")
             << (r.stereo_gain_workaround ? " stereo-gain" : "") << " mono-2d " << r.adjust_mono_2d_sounds << "\n";
        out += line.str();
    }
    return out;
}

// Follows a load from the configuration to the probes. In the two "nil" cases the list of opened
// devices stays empty although the fake offers Speakers, so the decision falls before any device
// is touched.
TEST_F(SoundSettings, TheConfigurationDecidesWhatIsProbed)
{
    // The same settings file is there for every case and lists one quality. That makes the
    // expected number of qualities, 1 or 0, tell whether the load got as far as reading it.
    const std::string valid_settings = "<sound><settings renderer=\"Speakers\" quality=\"high\"/>"
                                       "<quality_settings><q name=\"high\" min_voices=\"4\"/></quality_settings></sound>";
    // The devices are what the fake offers, the renderers what remains after filtering, and opened
    // is what was tried, in order. They differ on purpose: three devices are opened in the IMA
    // ADPCM case, but only Speakers, which has both formats, is kept. Without enumeration Speakers
    // is never listed, so the file's choice is unknown and the first listed renderer, Generic
    // Hardware, is taken.
    struct Case {
        const char *what;
        const char *config;  // null: no entry
        std::vector<Device> devices;
        bool enumeration;
        const char *renderer;
        std::vector<std::string> renderers;
        std::vector<std::string> opened;
        int voices;  // of the first renderer listed
        const char *err;
        size_t qualities;  // 0 when the settings file was not read
    } cases[] = {
        {"no sound configuration", nullptr, {{"Speakers"}}, true, "nil", {}, {}, 0, NO_CONFIG_LINE, 0},
        {"the first device setting is nil",
         "<sound_config><devices><d name=\"nil\"/><d name=\"custom\"/></devices>"
         "<soundcard_hacks><hack clamp_voices=\"1\"/></soundcard_hacks></sound_config>",
         {{"Speakers"}},
         true,
         "nil",
         {},
         {},
         0,
         "",
         0},
        {"a device without one of the two IMA ADPCM formats is dropped",
         ANY_RENDERER.c_str(),
         {{"Speakers"}, {"Mono Only", true, true, 0x1300, 0}, {"Stereo Only", true, true, 0, 0x1301}},
         true,
         "Speakers",
         {"Speakers"},
         {"Speakers", "Mono Only", "Stereo Only"},
         128,
         "",
         1},
        // Kept whatever their probes found: neither opens a context here.
        {"without enumeration OpenAL's own two are listed",
         ANY_RENDERER.c_str(),
         {{"Generic Hardware", true, false}, {"Speakers"}},
         false,
         "Generic Hardware",
         {"Generic Hardware", "Generic Software"},
         {"Generic Hardware", "Generic Software"},
         0,
         "[OpenAL] Device data not found for Speakers\n",
         1},
        {"a device that grants five sources has five voices",
         ANY_RENDERER.c_str(),
         {{"Speakers", true, true, 0x1300, 0x1301, true, 5}},
         true,
         "Speakers",
         {"Speakers"},
         {"Speakers"},
         5,
         "",
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the entry of the previous case. A case without a configuration would otherwise
        // load the one written before it.
        main.clear();
        if (c.config)
            write_config(c.config);
        write_settings(valid_settings);
        al.devices = c.devices;
        al.default_device = "Speakers";
        al.enumeration = c.enumeration;
        // The fake adds to this list with each opening, so without clearing it the names of
        // earlier cases would be compared too.
        al.opened.clear();
        const DeviceInfo &loaded = load();
        EXPECT_EQ(loaded.settings_renderer().s(), c.renderer);
        EXPECT_EQ(loaded.uses_nil_device(), std::string(c.renderer) == "nil");
        EXPECT_EQ(names(loaded), c.renderers);
        EXPECT_EQ(al.opened, c.opened);
        // The list is empty in the "nil" cases, and front() of an empty vector is undefined.
        if (!loaded.renderers().empty()) {
            EXPECT_EQ(loaded.renderers().front().voices, c.voices);
        }
        // A given line has to be somewhere in the output and others may stand beside it. An empty
        // text is stricter: nothing at all may have been written to ERR.
        if (*c.err) {
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        EXPECT_EQ(inf, "");  // no workaround was looked for
        EXPECT_EQ(loaded.qualities().size(), c.qualities);
    }
}

// Two devices each granting 256 sources: the probe of the second starts
// only after the first gave back its 128 sources, its context and itself.
TEST_F(SoundSettings, EachProbeReleasesItsRendererBeforeTheNext)
{
    // Totals at zero afterwards would not show that the probes ran one after the other; the
    // highest number of sources held at once does. Had the second probe begun before the first let
    // go, it would be 256 instead of 128.
    write_config(ANY_RENDERER);
    // The third device grants no context, so its probe finds no formats. With enumeration on, that
    // removes it from the list, which is why two lines are expected for three devices.
    al.devices = {{"Speakers"}, {"Headphones"}, {"Generic Software", true, false}};
    al.default_device = "Speakers";
    const DeviceInfo &loaded = load();
    EXPECT_EQ(describe(loaded.renderers()), "Speakers kind 2 voices 128 formats 1300/1301 efx mono-2d 0\n"
                                            "Headphones kind 2 voices 128 formats 1300/1301 efx mono-2d 0\n");
    EXPECT_EQ(al.counts.most_sources, 128);
    EXPECT_EQ(al.counts.sources, 0);
    EXPECT_EQ(al.counts.contexts, 0);
    EXPECT_EQ(al.counts.devices, 0);
    EXPECT_EQ(al.counts.misuses, 0);
    EXPECT_EQ(loaded.default_renderer().s(), "Speakers");

    // Without enumeration nothing is filtered: a context-less device keeps 0 voices.
    al.enumeration = false;
    // The first device has both formats, but they can't be asked for without a context, so its
    // record shows 0/0. The second gets its context and 128 voices and lacks the formats. Either
    // would be dropped with enumeration on.
    al.devices = {{"Generic Hardware", true, false, 0x1300, 0x1301, false}, {"Generic Software", true, true, 0, 0}};
    // Works on the loaded object and replaces its list: Speakers and Headphones are gone
    // afterwards, not followed by the new two.
    info->enumerate_renderers();
    EXPECT_EQ(describe(info->renderers()), "Generic Hardware kind 1 voices 0 formats 0/0 mono-2d 0\n"
                                           "Generic Software kind 0 voices 128 formats 0/0 efx mono-2d 0\n");
}

// Every case loads the same three renderers and one workaround, then compares the whole INF text
// and the whole list. A workaround that matches too much shows up as an extra line even where it
// would change no value.
TEST_F(SoundSettings, SoundCardWorkaroundsMatchTheCardAndTheirRenderers)
{
    // The fields are, in order, the description, the id, the driver and the driver version, which
    // the workarounds match with name or match_name, id, driver and driver_version.
    const openal::SoundCard realtek{"Realtek High Definition Audio", "HDAUDIO\\FUNC_01", "RTKVHD64.sys", "6.0.1.5"};
    // The list as the probes leave it, before any workaround. It must agree with the devices set
    // in the loop below: 64, 32 and 100 voices, all different, so a clamp on the wrong renderer
    // can be seen.
    const std::string untouched = "Speakers kind 2 voices 64 formats 1300/1301 efx mono-2d 0\n"
                                  "Generic Software kind 0 voices 32 formats 1300/1301 efx mono-2d 0\n"
                                  "custom USB kind 2 voices 100 formats 1300/1301 efx mono-2d 0\n";
    // A clamp takes the smaller number: 50 turns 64 and 100 into 50, while 200 leaves 100 as it is
    // and is still reported. The name "custom USB" sets the word "custom" against a plain text
    // match: match_device="custom" goes by kind and so reaches Speakers too, whereas "USB" and
    // "Generic" match as parts of a name.
    struct Case {
        const char *what;
        openal::SoundCard card;
        const char *hack;
        const char *lines;  // after the line that looks for workarounds
        std::string renderers;
    } cases[] = {
        {"no match texts: every machine, every renderer",
         {},
         "<hack clamp_voices=\"8\"/>",
         "[SoundHack] Clamping voices: Speakers to 8\n[SoundHack] Clamping voices: Generic Software to 8\n"
         "[SoundHack] Clamping voices: custom USB to 8\n",
         "Speakers kind 2 voices 8 formats 1300/1301 efx mono-2d 0\n"
         "Generic Software kind 0 voices 8 formats 1300/1301 efx mono-2d 0\n"
         "custom USB kind 2 voices 8 formats 1300/1301 efx mono-2d 0\n"},
        {"a larger clamp changes nothing but is said",
         realtek,
         "<hack match_device=\"USB\" clamp_voices=\"200\"/>",
         "[SoundHack] Clamping voices: custom USB to 200\n",
         untouched},
        {"name and match_name both match",
         realtek,
         "<hack name=\"Realtek High Definition Audio\" match_name=\"High Def\" match_device=\"Speakers\" "
         "disable_effects=\"true\"/>",
         "[SoundHack] Disabling device effects: Speakers\n",
         "Speakers kind 2 voices 64 formats 1300/1301 mono-2d 0\n"
         "Generic Software kind 0 voices 32 formats 1300/1301 efx mono-2d 0\n"
         "custom USB kind 2 voices 100 formats 1300/1301 efx mono-2d 0\n"},
        {"the name matches but match_name does not",
         realtek,
         "<hack name=\"Realtek High Definition Audio\" match_name=\"Creative\" disable_effects=\"true\"/>",
         "",
         untouched},
        {"match_name alone is a part of the description; a case differs",
         realtek,
         "<hack match_name=\"realtek\" disable_effects=\"true\"/>",
         "",
         untouched},
        {"every given text must match: the driver version differs",
         realtek,
         "<hack id=\"HDAUDIO\\FUNC_01\" driver=\"RTKVHD64.sys\" driver_version=\"6.0.1.6\" disable_device=\"true\"/>",
         "",
         untouched},
        {"an empty card (a server) meets only workarounds without match texts",
         {},
         "<hack name=\"Realtek High Definition Audio\" disable_device=\"true\"/>",
         "",
         untouched},
        {"disable_device removes the matched renderers",
         realtek,
         "<hack id=\"HDAUDIO\\FUNC_01\" driver=\"RTKVHD64.sys\" driver_version=\"6.0.1.5\" match_device=\"Speakers\" "
         "disable_device=\"true\"/>",
         "[SoundHack] Disabling device: Speakers\n",
         "Generic Software kind 0 voices 32 formats 1300/1301 efx mono-2d 0\n"
         "custom USB kind 2 voices 100 formats 1300/1301 efx mono-2d 0\n"},
        {"disable_device goes first: nothing is left to clamp",
         realtek,
         "<hack disable_device=\"true\" clamp_voices=\"8\"/>",
         "[SoundHack] Disabling device: Speakers\n[SoundHack] Disabling device: Generic Software\n"
         "[SoundHack] Disabling device: custom USB\n",
         ""},
        {"match_device custom: the devices that are not OpenAL's own",
         realtek,
         "<hack match_device=\"custom\" clamp_voices=\"50\"/>",
         "[SoundHack] Clamping voices: Speakers to 50\n[SoundHack] Clamping voices: custom USB to 50\n",
         "Speakers kind 2 voices 50 formats 1300/1301 efx mono-2d 0\n"
         "Generic Software kind 0 voices 32 formats 1300/1301 efx mono-2d 0\n"
         "custom USB kind 2 voices 50 formats 1300/1301 efx mono-2d 0\n"},
        {"stereo gain and mono 2d adjustment",
         realtek,
         "<hack match_device=\"Generic\" stereo_gain_workaround=\"true\" adjust_mono_2d_sounds=\"0.5\"/>",
         "[SoundHack] Stereo gain workaround: Generic Software\n"
         "[SoundHack] Adjust mono 2d sounds: Generic Software to 0.5\n",
         "Speakers kind 2 voices 64 formats 1300/1301 efx mono-2d 0\n"
         "Generic Software kind 0 voices 32 formats 1300/1301 efx stereo-gain mono-2d 0.5\n"
         "custom USB kind 2 voices 100 formats 1300/1301 efx mono-2d 0\n"},
        {"flags other than the exact word true do nothing",
         realtek,
         "<hack disable_device=\"True\" disable_effects=\"1\" stereo_gain_workaround=\"yes\"/>",
         "",
         untouched},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        main.clear();
        write_config(any_renderer(std::string("<soundcard_hacks>") + c.hack + "</soundcard_hacks>"));
        // No settings file is written in this test, so the load also complains on ERR. Only INF is
        // compared here.
        al.devices = {{"Speakers", true, true, 0x1300, 0x1301, true, 64},
                      {"Generic Software", true, true, 0x1300, 0x1301, true, 32},
                      {"custom USB", true, true, 0x1300, 0x1301, true, 100}};
        al.default_device = "Speakers";
        load(c.card);
        // The first line is written whether or not a workaround matches, and for an empty card it
        // ends right after "for ". The comparison is exact, so the order of the lines counts: it
        // follows the order of the renderers.
        EXPECT_EQ(inf, "[SoundHack] Looking for sound card hacks for " + c.card.description + "\n" + c.lines);
        EXPECT_EQ(describe(info->renderers()), c.renderers);
    }
}

// The queries after "disable_device" took a renderer away: answered from
// the default renderer while it is listed, else from the not-found record.
TEST_F(SoundSettings, ARemovedRendererIsAnsweredFromTheDefault)
{
    // Speakers is removed in both cases and only the system's default differs. With Generic
    // Software as the default its 16 voices are the answer; with Speakers as the default there is
    // nothing left to fall back on.
    struct Case {
        const char *default_device;
        bool enabled;
        bool effects;
        int voices;
    } cases[] = {
        {"Generic Software", true, true, 16},
        {"Speakers", false, false, 0},  // the default is the one removed
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.default_device);
        main.clear();
        write_config(
            any_renderer("<soundcard_hacks><hack match_device=\"Speakers\" disable_device=\"true\"/></soundcard_hacks>"));
        // Names the renderer that survives the workaround, so the load has a valid choice in both
        // cases.
        write_settings("<sound><settings renderer=\"Generic Software\"/></sound>");
        al.devices = {{"Speakers"}, {"Generic Software", true, true, 0x1300, 0x1301, true, 16}};
        al.default_device = c.default_device;
        load();
        // Opened after the load, so that only the lines of the queries below are counted.
        ChannelCapture errors(vko::ERR);
        EXPECT_EQ(info->enabled(idstring("Speakers")), c.enabled);
        EXPECT_EQ(info->supports_effects(idstring("Speakers")), c.effects);
        EXPECT_EQ(info->available_voices(idstring("Speakers")), c.voices);
        // One line for each of the three queries. The renderer_info() call below has to stay after
        // this count, as it is a lookup of the same missing name.
        EXPECT_EQ(vko::testing::count_of(errors.text(), "[OpenAL] Device data not found for Speakers\n"), 3u);
        const RendererInfo answer = info->renderer_info(idstring("Speakers"));
        EXPECT_EQ(answer.name.s(), c.enabled ? "Generic Software" : "");
        // The not-found record has no name and says 32 voices, yet available_voices() answered 0
        // for it above. The two are not interchangeable for a renderer that is missing.
        EXPECT_EQ(answer.voices, c.enabled ? 16 : 32);
    }
}

// The two renderers differ in effects as well as in name, so an autodetected result (Speakers,
// effects on) can't be mistaken for one read from the file. A quality named in the file is kept
// even when no list defines it, as "x" shows.
TEST_F(SoundSettings, TheSettingsFileOrAutodetectionChooses)
{
    // Autodetection keeps the last quality in file order whose minimum the renderer reaches. With
    // 24 voices, 0 and 16 fit and 32 does not, which gives "medium".
    const std::string qualities_up = "<quality_settings><q name=\"low\" min_voices=\"0\"/>"
                                     "<q name=\"medium\" min_voices=\"16\"/><q name=\"high\" min_voices=\"32\"/>"
                                     "</quality_settings>";
    // The same three levels the other way round: 32 does not fit, 16 does, and then 0 does too and
    // wins, giving "low". The order in the file decides, not the size of the minimum.
    const std::string qualities_down = "<quality_settings><q name=\"high\" min_voices=\"32\"/>"
                                       "<q name=\"medium\" min_voices=\"16\"/><q name=\"low\" min_voices=\"0\"/>"
                                       "</quality_settings>";
    struct Case {
        const char *what;
        std::optional<std::string> file;
        const char *renderer;
        bool effects;
        const char *quality;
        bool file_error;
    } cases[] = {
        {"no file: autodetected", std::nullopt, "Speakers", true, "", true},
        {"autodetect True counts as false",
         "<sound><settings autodetect=\"True\" renderer=\"Generic Software\" effects=\"false\" quality=\"x\"/></sound>",
         "Generic Software", false, "x", false},
        {"autodetect true replaces a valid renderer",
         "<sound><settings autodetect=\"true\" renderer=\"Generic Software\" effects=\"false\"/></sound>",
         "Speakers", true, "", false},
        {"no settings element", "<sound><other/></sound>", "Speakers", true, "", false},
        {"a renderer that does not exist", "<sound><settings renderer=\"Nowhere\"/></sound>", "Speakers", true, "",
         false},
        {"24 voices reach the second of 0, 16, 32", "<sound>" + qualities_up + "</sound>", "Speakers", true, "medium",
         false},
        {"listed 32, 16, 0 the last wins", "<sound>" + qualities_down + "</sound>", "Speakers", true, "low", false},
        {"a file that does not parse", "<sound><settings renderer=\"Generic Software\"></sound>", "Speakers", true,
         "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        main.clear();
        write_config(ANY_RENDERER);
        // The file of the previous case would still be on the disk, and the case without a file
        // needs it gone. Removing a file that does not exist is not an error here.
        std::filesystem::remove(files.dir / "data/settings/sound_settings.xml");
        if (c.file)
            write_settings(*c.file);
        al.devices = {{"Speakers", true, true, 0x1300, 0x1301, true, 24},
                      {"Generic Software", true, true, 0x1300, 0x1301, false, 8}};
        al.default_device = "Speakers";
        load();
        EXPECT_EQ(info->settings_renderer().s(), c.renderer);
        EXPECT_EQ(info->settings_effects(), c.effects);
        EXPECT_EQ(info->settings_quality().s(), c.quality);
        // Checked in both directions: the line must be absent when the file parses, even if its
        // renderer is unknown or its settings element is missing. Other lines on ERR are allowed.
        EXPECT_EQ(err.find(NO_SETTINGS_FILE_LINE) != std::string::npos, c.file_error) << err;
    }
}

// The file is well formed and names a device the fake has, but that device has neither format and
// was dropped. The file's effects and quality must not survive the fallback either.
TEST_F(SoundSettings, AutodetectionFallsBackToTheNilRenderer)
{
    write_config(ANY_RENDERER);
    write_settings("<sound><settings renderer=\"Speakers\" effects=\"true\" quality=\"high\"/></sound>");
    al.devices = {{"Speakers", true, true, 0, 0}};  // dropped: no renderer is left
    al.default_device = "Speakers";
    load();
    EXPECT_EQ(info->settings_renderer().s(), "nil");
    EXPECT_TRUE(info->uses_nil_device());
    EXPECT_FALSE(info->settings_effects());
    EXPECT_EQ(info->settings_quality().s(), "");
    const openal::DeviceSettings nil = info->current_settings();
    EXPECT_EQ(nil.renderer.s(), "nil");
    EXPECT_EQ(nil.voices, 0);
    EXPECT_FALSE(nil.effects);
}

// Three numbers limit the voices: the renderer's 32, the device setting's 24 and the quality's
// maximum. For "low" that is the smallest of 32, 24 and 16.
TEST_F(SoundSettings, CurrentSettingsTakeTheSmallestLimit)
{
    write_config("<sound_config><devices><d name=\"Speakers\" max_voices=\"24\"/></devices></sound_config>");
    write_settings("<sound><settings renderer=\"Speakers\"/><quality_settings><q name=\"low\" max_voices=\"16\"/>"
                   "</quality_settings></sound>");
    al.devices = {{"Speakers", true, true, 0x1300, 0x1301, true, 32}};
    al.default_device = "Speakers";
    load();
    struct Case {
        const char *quality;
        bool effects;
        int voices;
    } cases[] = {
        {"low", true, 16},      // the quality's 16
        {"", true, 24},         // the device setting's 24 below the renderer's 32
        {"unlisted", false, 24},  // an unlisted quality allows 32
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quality);
        // Changes the choice without a new load, so all cases use the same probe results. That is
        // also why the formats stay 0x1300 and 0x1301 throughout.
        info->set_settings(idstring("Speakers"), c.effects, idstring(c.quality));
        const openal::DeviceSettings settings = info->current_settings();
        EXPECT_EQ(settings.renderer.s(), "Speakers");
        EXPECT_EQ(settings.voices, c.voices);
        EXPECT_EQ(settings.effects, c.effects);
        EXPECT_EQ(settings.mono_ima4_format, 0x1300);
        EXPECT_EQ(settings.stereo_ima4_format, 0x1301);
    }
}

// The configuration names only Speakers, so every other name lacks a device setting and takes the
// default one, with a line on ERR. "custom" resolves to Speakers for the renderer's data but not
// for the setting, and "nil" is valid although it is never listed.
TEST_F(SoundSettings, LookupsFallBackWithALine)
{
    write_config("<sound_config><devices><d name=\"Speakers\" min_voices=\"4\" max_voices=\"48\"/></devices>"
                 "</sound_config>");
    write_settings("<sound><settings renderer=\"Speakers\"/><quality_settings><q name=\"high\" min_voices=\"40\" "
                   "max_voices=\"64\"/></quality_settings></sound>");
    al.devices = {{"Speakers", true, true, 0x1300, 0x1301, true, 32}, {"USB", true, true, 0x1300, 0x1301, false, 2}};
    al.default_device = "Speakers";
    load();
    // The column high is false throughout, because the quality asks for 40 voices and the largest
    // renderer has 32. "Elsewhere" is not valid, yet it is answered with the data of the default
    // renderer, Speakers.
    struct Case {
        const char *renderer;
        bool valid, enabled, high, effects;
        int voices;
        const char *line;
    } cases[] = {
        {"Speakers", true, true, false, true, 32, ""},  // 32 voices fall short of the quality's 40
        {"custom", true, true, false, true, 32, "[OpenAL] Device setting not found for custom\n"},
        {"USB", true, true, false, false, 2, "[OpenAL] Device setting not found for USB\n"},
        {"nil", true, true, false, false, 0, "[OpenAL] Device setting not found for nil\n"},
        {"Elsewhere", false, true, false, true, 32,
         "[OpenAL] Device data not found for Elsewhere\n[OpenAL] Device setting not found for Elsewhere\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.renderer);
        const idstring r(c.renderer);
        EXPECT_EQ(info->is_valid_renderer(r), c.valid);
        ChannelCapture errors(vko::ERR);
        EXPECT_EQ(info->enabled(r), c.enabled);
        // Has to come straight after enabled(): the queries below do their own lookups and would
        // add their lines to the same capture.
        EXPECT_EQ(errors.text(), c.line);
        EXPECT_EQ(info->supports_quality(r, idstring("high")), c.high);
        EXPECT_EQ(info->supports_effects(r), c.effects);
        EXPECT_EQ(info->available_voices(r), c.voices);
    }
    // An unlisted quality gives the default range, up to 32. The 48 below differs from that
    // default, which shows it was read from the configuration.
    EXPECT_EQ(info->quality_setting(idstring("none")).max_voices, 32);
    EXPECT_EQ(info->device_setting(idstring("Speakers")).max_voices, 48);
}

// The entry exists but its XML is cut off. This ends like a missing entry, before any device is
// opened, but with a message of its own.
TEST_F(SoundSettings, ABrokenConfigurationMeansTheNilRenderer)
{
    write_config("<sound_config><devices>");
    al.devices = {{"Speakers"}};
    load();
    EXPECT_TRUE(info->uses_nil_device());
    EXPECT_TRUE(al.opened.empty());
    // Only the beginning and the end of the message are fixed; what stands between them is left
    // open.
    EXPECT_NE(err.find("[DeviceInfo] "), std::string::npos);
    EXPECT_NE(err.find("Using nil device.\n"), std::string::npos);
}

// Needs no database or fake, since nothing is loaded. An empty renderer is not the same as "nil":
// code that asks too early is told that there is a device, with effects on.
TEST(SoundSettingsBeforeTheLoad, AnswerNoNilDevice)
{
    DeviceInfo info;
    EXPECT_FALSE(info.uses_nil_device());
    EXPECT_EQ(info.settings_renderer(), idstring());
    EXPECT_TRUE(info.settings_effects());
}

// OpenAL Soft's null backend, as every server meets it.
TEST(SoundSettingsOnOpenALSoft, TheNullBackendIsOneDevice)
{
    // Counts what is held on the real library, so the release checks made on the fake can be
    // repeated here.
    vko::testing::CountedOpenAL al;
    DeviceInfo info;
    info.enumerate_renderers();
    // OpenAL Soft takes its choice of backend from this variable. On a machine where it is not
    // "null", the device name and record expected below need not hold.
    EXPECT_EQ(vko::platform::environment_variable("ALSOFT_DRIVERS"), "null");
    EXPECT_EQ(info.default_renderer().s(), "OpenAL Soft");
    const std::string record = "OpenAL Soft kind 2 voices 128 formats 1300/1301 efx mono-2d 0\n";
    EXPECT_EQ(describe(info.renderers()), record);
    EXPECT_EQ(al.counts.most_sources, 128);

    // A second enumeration must give the same single line, which shows that the list is replaced
    // and not added to.
    info.enumerate_renderers();
    EXPECT_EQ(describe(info.renderers()), record);
    // The record carries the name and kind it was asked for, not what the library calls the
    // device. With no name the line therefore starts with a space.
    EXPECT_EQ(describe({DeviceInfo::probe(idstring(), RendererInfo::OTHER_DEVICE)}),
              " kind 2 voices 128 formats 1300/1301 efx mono-2d 0\n");  // the default device
    EXPECT_EQ(al.counts.devices, 0);
    EXPECT_EQ(al.counts.contexts, 0);
    EXPECT_EQ(al.counts.sources, 0);
}

class SoundSettingsScripts : public vko::testing::ScriptTest {
protected:
    // The configuration, the settings file and the devices have to be ready before
    // load_settings(), and the loaded object is then published as the global the scripts use.
    void SetUp() override
    {
        const vko::DatabaseEntry entry = vko::testing::letter_entry("sound_config", "sound_config", {}, "xml");
        main.add_entry(entry, false, true);
        files.dir.write(main.file_path(entry), ANY_RENDERER);
        // Against the 20 voices of Speakers, "b" with 8 is reached and "a" with 100 is not. The
        // names are out of alphabetical order, so a sorted list would be noticed.
        files.dir.write("data/settings/sound_settings.xml",
                        "<sound><settings renderer=\"Speakers\" effects=\"false\" quality=\"b\"/>"
                        "<quality_settings><q name=\"b\" min_voices=\"8\"/><q name=\"a\" min_voices=\"100\"/>"
                        "</quality_settings></sound>");
        al.devices = {{"Speakers", true, true, 0x1300, 0x1301, true, 20}, {"USB", true, true, 0x1300, 0x1301, false, 9}};
        al.default_device = "Speakers";
        info.load_settings({});
        host = std::make_unique<vko::ScriptHost>(vko::ScriptHost::Settings{});
        host->start_program([this](vko::LuaInterpreter &main_state) {
            info.push(main_state.state());
            main_state.set_global("SoundSettings");
        });
    }
    std::string run(const char *code) { return vko::testing::run(host->main(), code); }

    vko::testing::DiskVFS files;
    vko::MainDatabase main{false, &files.vfs, "db"};
    FakeOpenAL al;
    // Declared before the script host and so destroyed after it: the Lua state holds a handle to
    // this object for as long as the host exists.
    DeviceInfo info;
    std::unique_ptr<vko::ScriptHost> host;
};

// The cases run in order on one object, so the plain reads of the settings stand before the case
// that changes them. "Generic Software" is stored although no such renderer is listed, and
// autodetection then brings back Speakers with "b", the only quality its 20 voices reach.
TEST_F(SoundSettingsScripts, TheElevenMethodsAnswerInStrings)
{
    struct Case {
        const char *code;
        const char *answer;
    } cases[] = {
        {"return table.concat(SoundSettings:renderers(), ',')", "Speakers,USB"},
        {"return table.concat(SoundSettings:qualities(), ',')", "b,a"},
        {"return SoundSettings:enabled('USB')", "true"},
        {"return SoundSettings:supports_quality('Speakers', 'b')", "true"},
        {"return SoundSettings:supports_quality('Speakers', 'a')", "false"},
        {"return SoundSettings:supports_effects('USB')", "false"},
        {"return SoundSettings:available_voices('Speakers')", "20"},
        {"return SoundSettings:settings_renderer()", "Speakers"},
        {"return SoundSettings:settings_effects()", "false"},
        {"return SoundSettings:settings_quality()", "b"},
        {"SoundSettings:set_settings('Generic Software', true, '') return SoundSettings:settings_renderer() .. "
         "tostring(SoundSettings:settings_effects()) .. SoundSettings:settings_quality()",
         "Generic Softwaretrue"},
        {"SoundSettings:autodetect_settings() return SoundSettings:settings_renderer() .. ' ' .. "
         "SoundSettings:settings_quality()",
         "Speakers b"},
        {"return SoundSettings.type_name .. ' ' .. tostring(SoundSettings.type_id)", "DeviceInfo userdata: 0x8a74f6c5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(c.code), c.answer);
    }
}

} // namespace

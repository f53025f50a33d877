// Playback files as the input recorder reads them, played into up to three
// virtual controllers over a clock that jumps ahead: any bytes must end in
// playback or in an idle recorder with its line, never in reading or
// writing outside the played controllers' records (a played controller
// keeps its buttons and axes), and stopping leaves no controller states.
//
// The input: one byte of the controllers (their count in the low two
// bits), one of their shape (buttons in the low nibble, axes in the high
// one), then the file (tests/tools/input_recording.py writes the seeds).

#include "input/inputrecorder.h"
#include "input/virtualcontroller.h"
#include "tests/fuzz/quietlog.h"
#include "tests/support/memoryfilesystem.h"

#include "veskox/files/virtualfilesystem.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/debugstream.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    vko::fuzz::quiet_log({&vko::ERR, &vko::INF});
    auto *files = new vko::testing::MemoryFileSystem();
    files->add("play.rec", std::string(reinterpret_cast<const char *>(data) + 2, size - 2));
    vko::VirtualFileSystem vfs;
    vfs.set_root(files, true);

    const int32_t buttons = data[1] & 15, axes = data[1] >> 4;
    std::vector<std::unique_ptr<vko::VirtualController>> pads;
    vko::InputRecorder::Subject subject;
    for (int i = 0; i < (data[0] & 3); ++i) {
        auto pad = std::make_unique<vko::VirtualController>("pad");
        for (int32_t b = 0; b < buttons; ++b)
            pad->add_button(vko::idstring("b" + std::to_string(b)));
        for (int32_t a = 0; a < axes; ++a)
            pad->add_axis(vko::idstring("a" + std::to_string(a)));
        subject.controllers.push_back(pad.get());
        pads.push_back(std::move(pad));
    }

    vko::ChildTimer &game = vko::TimerManager::instance()->game();
    game.reset();
    vko::InputRecorder &recorder = *vko::InputRecorder::instance();
    recorder.start_playback("play.rec", subject);
    for (float dt : {0.0f, 0.05f, 0.25f, 1.0f, 1.0e6f, 3.0e38f}) {
        game.advance(dt);
        recorder.update_playback();
        for (const auto &pad : pads) {
            pad->update();
            check(pad->num_buttons() == buttons && pad->num_axes() == axes);
        }
        check(!recorder.recording());
        check(recorder.controller_states().size() == (recorder.playing() ? pads.size() : 0u));
    }
    if (recorder.playing())
        recorder.stop_playback();
    check(!recorder.playing() && recorder.controller_states().empty());
    return 0;
}

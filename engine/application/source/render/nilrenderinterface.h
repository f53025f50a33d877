#pragma once

// The server's render interface: it keeps what the rest of the system reads
// (the rendering environment, the light-intensity database, a settings
// map, the viewports scripts make, the null device and a fixed last-camera
// record) and ignores every drawing, synchronisation and configuration
// request.

#include "render/renderinterfacebase.h"

#include <memory>
#include <vector>

namespace vko {
class LightIntensityDB;
class NilRenderDevice;
class RenderingEnvironment;
} // namespace vko

class NilRenderInterface : public RenderInterfaceBase {
public:
    // The render-device resource interface must exist: the null device
    // registers there. Registers the "default" and "shadow_caster" atom
    // mergers; keeping materials (the editor's way) they never merge.
    explicit NilRenderInterface(bool threaded_renderer, bool keep_materials = false);
    ~NilRenderInterface() override;

    vko::RenderDevice *render_device() override;
    void *render_template_source() override { return nullptr; }
    // Sets "resolution" to (800, 600, refresh rate) and "fullscreen" to false.
    bool init(const vko::RenderDeviceParameters &parameters) override;
    void shutdown_step() override {}
    bool query(int32_t) override { return true; }
    vko::VariantMap &settings() override { return *_settings; }
    void synchronise(int32_t, int32_t) override {}
    void end_frame() override {}
    void begin_frame_without_drawing() override {}
    void set_shader_config(const std::string &) override {}
    vko::ViewPort *create_viewport(int32_t type, float x, float y, float width, float height) override;
    void destroy_viewport(vko::ViewPort *viewport) override;
    void destroy_all_viewports() override;
    const LastCamera &last_camera() override;
    void set_clear_color(vko::idstring, const vko::Vector3 &, float) override {}
    uint32_t call_now(Routine routine, void *unused, void *user) override;
    void reset_status() override;
    void set_brightness(float) override {}
    void after_init() override {}
    void frame_step() override {}
    void run_on_render_side(Routine, void *) override {}
    void set_loading_mode(bool) override {}
    bool render_side_busy() override { return false; }
    void frame_end() override {}

    int32_t status() const { return _status; }
    size_t viewport_count() const { return _viewports.size(); }

private:
    std::unique_ptr<vko::RenderingEnvironment> _environment;
    int32_t _status = 32;
    int32_t _status_detail[2] = {0, 0};
    std::unique_ptr<vko::LightIntensityDB> _light_intensities;
    std::unique_ptr<vko::VariantMap> _settings;
    std::unique_ptr<vko::NilRenderDevice> _device;
    std::vector<std::unique_ptr<vko::ViewPort>> _viewports;
};

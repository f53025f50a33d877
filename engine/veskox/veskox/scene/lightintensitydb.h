#pragma once

// Named light intensities: a name stands for an intensity and a specular
// multiplier, and one platform scale multiplies every light. Nothing adds
// names on the server, so every name resolves to 0 and the scale stays 1.
// Scripts see it as "LightIntensityDB".

#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vko {

class LightIntensityDB;
VKO_SCRIPT_CLASS(LightIntensityDB, "LightIntensityDB", NoScriptBase);

class LightIntensityDB : public ScriptReferenceBase,
                         public ScriptReference<LightIntensityDB>,
                         public Singleton<LightIntensityDB> {
public:
    static constexpr uint32_t TYPE_ID = 0x4B3213BF;
    VKO_SCRIPT_OBJECT(LightIntensityDB, push_cached_handle)

    struct Entry {
        idstring key;
        float intensity = 0.0f;
        float specular_multiplier = 0.0f;
    };

    explicit LightIntensityDB(float platform_intensity_scale);
    ~LightIntensityDB() override;

    const std::vector<Entry> &entries() const { return _entries; }
    // 0 for a key without entry.
    float lookup(idstring key) const;
    float lookup_specular_multiplier(idstring key) const;
    // The key of the first entry of exactly that intensity; "undefined" when none.
    idstring reverse_lookup(float intensity) const;
    float platform_intensity_scale() const { return _platform_intensity_scale; }
    // The scale is fixed; scripts that still set it are told so.
    void set_platform_intensity_scale(float scale);

    // Data files may give an intensity as a name: a text that begins with a
    // letter names one, any other text is a number.
    static bool names_an_intensity(std::string_view text);
    // The name's intensity times the platform scale; 0 without a database.
    static float named_intensity(idstring key);

private:
    const Entry *find(idstring key) const;

    std::vector<Entry> _entries;
    float _platform_intensity_scale;
};

} // namespace vko

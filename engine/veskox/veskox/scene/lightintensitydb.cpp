#include "veskox/scene/lightintensitydb.h"

#include "veskox/utility/debugstream.h"

namespace vko {

LightIntensityDB::LightIntensityDB(float platform_intensity_scale)
    : _platform_intensity_scale(platform_intensity_scale)
{
    publish_instance();
}

LightIntensityDB::~LightIntensityDB() { withdraw_instance(); }

const LightIntensityDB::Entry *LightIntensityDB::find(idstring key) const
{
    for (const Entry &entry : _entries) {
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

float LightIntensityDB::lookup(idstring key) const
{
    const Entry *entry = find(key);
    return entry != nullptr ? entry->intensity : 0.0f;
}

float LightIntensityDB::lookup_specular_multiplier(idstring key) const
{
    const Entry *entry = find(key);
    return entry != nullptr ? entry->specular_multiplier : 0.0f;
}

idstring LightIntensityDB::reverse_lookup(float intensity) const
{
    for (const Entry &entry : _entries) {
        if (entry.intensity == intensity)
            return entry.key;
    }
    return idstring("undefined"); // an intensity given as a number has no name
}

void LightIntensityDB::set_platform_intensity_scale(float)
{
    // Kept for old scripts: the scale is the render interface's, given at construction.
    ERR << "[LightIntensityDB] set_platform_scale() deprecated!" << std::endl;
}

bool LightIntensityDB::names_an_intensity(std::string_view text)
{
    // A name starts with a letter; anything else is read as a number.
    const char first = text.empty() ? '\0' : text[0];
    return (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
}

float LightIntensityDB::named_intensity(idstring key)
{
    const LightIntensityDB *database = instance();
    return database != nullptr ? database->lookup(key) * database->platform_intensity_scale() : 0.0f;
}

namespace {

// list() -> array of keys
int script_list(lua_State *L, LightIntensityDB &database)
{
    lua_createtable(L, static_cast<int>(database.entries().size()), 0);
    int index = 0;
    for (const LightIntensityDB::Entry &entry : database.entries()) {
        lua_pushstring(L, entry.key.c_str());
        lua_rawseti(L, -2, ++index);
    }
    return 1;
}

} // namespace

void ScriptBinding<LightIntensityDB>::methods(ScriptMethods<LightIntensityDB> &m)
{
    // list() -> {key, ...}
    m.custom<&script_list>("list");
    // lookup(key) -> intensity
    m.method<&LightIntensityDB::lookup>("lookup");
    // lookup_specular_multiplier(key) -> multiplier
    m.method<&LightIntensityDB::lookup_specular_multiplier>("lookup_specular_multiplier");
    // reverse_lookup(intensity) -> key
    m.method<&LightIntensityDB::reverse_lookup>("reverse_lookup");
    // set_platform_intensity_scale(number)
    m.method<&LightIntensityDB::set_platform_intensity_scale>("set_platform_intensity_scale");
    // platform_intensity_scale() -> number
    m.method<&LightIntensityDB::platform_intensity_scale>("platform_intensity_scale");
}

} // namespace vko

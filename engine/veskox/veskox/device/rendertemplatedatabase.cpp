/*
 * Reads render template files and merges them into one list of templates sorted by sort value.
 * Each file is kept as a record of definitions, and for each technique the first method whose
 * platform and requirements fit is chosen while the file is being read. After each newly recorded
 * file, rebuild goes through all records again and renews the templates, the technique list and
 * the name index together. Templates point into the declarations held by the records, so a record
 * has to outlive the templates built from it.
 */
#include "veskox/device/rendertemplatedatabase.h"

#include "veskox/device/renderdevice.h"
#include "veskox/device/renderdeviceresourceinterface.h"
#include "veskox/device/renderingenvironment.h"
#include "veskox/files/archive.h"
#include "veskox/files/virtualfilesystem.h"
#include "veskox/script/variant.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"
#include "veskox/utility/text.h"
#include "veskox/xml/xmldocument.h"

#include "lauxlib.h"
#include "lua.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>

namespace vko {

namespace {

struct Words {
    idstring root{"vesko_render_system"}, render_templates{"render_templates"}, name{"name"},
        sort_value{"sort_value"}, bind_shader_parameters{"bind_shader_parameters"},
        shader_input_declaration{"shader_input_declaration"}, technique{"technique"}, method{"method"},
        platforms{"platforms"}, required_caps{"required_caps"}, required_settings{"required_settings"};
};

const Words &words()
{
    // Built on the first call, not at program start, and shared by all later reads.
    static const Words w;
    return w;
}

// This platform's word in the "platforms" list of a method.
constexpr const char *PLATFORM = "PCD3D9";
// What a required number is compared with when the key holds no integer.
constexpr int32_t NO_INTEGER = std::numeric_limits<int32_t>::max();

std::vector<std::string> pieces(const std::string &text, const char *separator)
{
    std::vector<std::string> out;
    // Empty pieces are left out, which is why a lone separator yields an empty list and the
    // callers test for that.
    split_string(out, text, separator, false);
    return out;
}

std::string attribute(const XMLNode &node, idstring key)
{
    const XMLText *text = node.find_parameter(key);
    return text != nullptr ? text->str() : std::string();
}

// "key" wants the boolean true; "key=value" an equal integer when the value
// starts with a digit, an equal text otherwise.
bool requirement_holds(const std::string &requirement, const VariantMap &map)
{
    const std::vector<std::string> parts = pieces(requirement, "=");
    if (parts.empty())
        return true; // only "=": nothing is asked
    const idstring key(parts[0]);
    // A bare key that is missing from the map counts as false, so the requirement fails.
    if (parts.size() == 1)
        return map.boolean_value(key, false);
    const std::string &value = parts[1];
    // With "level=3" the integer stored under level must be 3. A value such as "-1" does not start
    // with a digit and is therefore compared as text.
    if (value[0] >= '0' && value[0] <= '9')
        return map.integer_value(key, NO_INTEGER) == text_to_int(value.c_str());
    return map.string_value(key, std::string()) == value;
}

} // namespace

RenderTemplateDatabase::RenderTemplateDatabase() = default;

RenderTemplateDatabase::~RenderTemplateDatabase() = default;

bool RenderTemplateDatabase::platform_supported(const std::string &platforms)
{
    if (platforms.empty())
        return true;
    const std::vector<std::string> names = pieces(platforms, " ");
    // Whole words are compared, so a longer name that merely contains this platform's word does
    // not match. A list of nothing but spaces has no words and supports no platform.
    return std::find(names.begin(), names.end(), PLATFORM) != names.end();
}

bool RenderTemplateDatabase::requirements_met(const std::string &condition, const VariantMap *map)
{
    if (map == nullptr || condition.empty())
        return true;
    // The bar joins requirements that must all hold: "a|b=2" needs a to be true and b to be 2. It
    // does not mean "or".
    for (const std::string &requirement : pieces(condition, "|")) {
        if (!requirement_holds(requirement, *map))
            return false;
    }
    return true;
}

void RenderTemplateDatabase::load_config(idstring file, uint8_t priority)
{
    const auto recorded = _files.find(file);
    if (recorded == _files.end()) {
        read_config(file, priority);
        return;
    }
    INF << "[RenderTemplateDatabase] Config file: " << file.c_str() << " already loaded. Changing priority."
        << std::endl;
    // The file is not read again and no rebuild runs, so templates and their version stay as they
    // are.
    recorded->second->priority = priority;
}

void RenderTemplateDatabase::read_config(idstring file, uint8_t priority)
{
    VirtualFileSystem *files = VirtualFileSystem::instance();
    VKO_ASSERT(files, "[RenderTemplateDatabase] no virtual file system exists");
    Archive archive = files->open(file.s(), "r", std::string(), 0);
    if (!Archive::valid(archive))
        throw ErrorWithCStack("[RenderTemplateDatabase] Could not open config file: " + file.s());
    XMLDocument document;
    document.set_file_name(file.s());
    document.parse(archive);
    const Words &w = words();
    if (document.name() != w.root)
        return; // not a template file: nothing is recorded, a later load reads it again

    // Recorded only once read whole, so that a failure leaves no half record.
    auto record = std::make_unique<ConfigFile>();
    // The record is still local here. If reading an element throws, it is destroyed and the
    // database remains as it was before the call.
    record->priority = priority;
    for (const XMLNode *list : document.children(XMLNode::ELEMENT)) {
        if (list->name() != w.render_templates)
            continue;
        for (const XMLNode *element : list->children(XMLNode::ELEMENT))
            read_template(*element, *record);
    }
    // The raw pointer has to be taken before the move below empties the record. It stays good
    // because the map owns the object through a unique_ptr, whose target does not move.
    _load_order.push_back(record.get());
    _files[file] = std::move(record);
    rebuild();
}

void RenderTemplateDatabase::read_template(const XMLNode &element, ConfigFile &file)
{
    const Words &w = words();
    // A name read twice in one file merges into one definition.
    std::unique_ptr<TemplateDefinition> &slot = file.definitions[idstring(attribute(element, w.name))];
    if (!slot)
        slot = std::make_unique<TemplateDefinition>();
    TemplateDefinition &definition = *slot;
    // A repeated name takes its sort value and binding flag from the last element alone, falling
    // back to these defaults if that element lacks them. Technique choices are appended instead,
    // and the later one wins in rebuild.
    definition.sort_value = 0;
    definition.bind_shader_parameters = false;
    if (const XMLText *sort_value = element.find_parameter(w.sort_value))
        definition.sort_value = text_to_int(sort_value->c_str());
    element.read_bool(definition.bind_shader_parameters, w.bind_shader_parameters);
    for (const XMLNode *child : element.children(XMLNode::ELEMENT)) {
        if (child->name() == w.shader_input_declaration)
            definition.declaration.read(*child);
        else if (child->name() == w.technique && child->has_parameter(w.name))
            choose_method(*child, definition);
    }
}

void RenderTemplateDatabase::choose_method(const XMLNode &technique, TemplateDefinition &definition)
{
    const Words &w = words();
    // No device fills a capability map on the server: "required_caps" holds.
    const VariantMap *capabilities = nullptr;
    RenderingEnvironment *environment = RenderingEnvironment::instance();
    // Settings are consulted only now, while the file is read. Changing one later does not choose
    // another method, because rebuild reuses the stored choices. Without an environment the
    // settings requirements count as met.
    const VariantMap *settings = environment != nullptr ? &environment->settings() : nullptr;
    for (const XMLNode *method : technique.children(XMLNode::ELEMENT)) {
        // A method without a name is passed over and does not end the search.
        if (method->name() != w.method || !method->has_parameter(w.name))
            continue;
        if (platform_supported(attribute(*method, w.platforms)) &&
            requirements_met(attribute(*method, w.required_caps), capabilities) &&
            requirements_met(attribute(*method, w.required_settings), settings)) {
            // If no method fits, nothing is added and the template has no choice for this
            // technique from this element.
            definition.technique_choices.emplace_back(idstring(attribute(technique, w.name)),
                                                      idstring(attribute(*method, w.name)));
            return; // the first method that fits wins; the later ones are fallbacks
        }
    }
}

void RenderTemplateDatabase::rebuild()
{
    std::map<idstring, size_t> positions;
    for (size_t i = 0; i < _templates.size(); ++i)
        positions[_templates[i].name()] = i;
    std::map<idstring, size_t> technique_positions;
    // Known techniques keep their positions and new ones go to the end, so a technique index
    // handed out earlier stays right after further files are loaded.
    for (size_t i = 0; i < _techniques.size(); ++i)
        technique_positions[_techniques[i]] = i;

    // The file read last defines a name; earlier files only add names.
    std::set<idstring> seen;
    // Walking from the newest file back means the first definition met for a name is the one that
    // counts. Definitions of the same name in older files are skipped whole, not merged.
    for (auto file = _load_order.rbegin(); file != _load_order.rend(); ++file) {
        for (const auto &[name, definition] : (*file)->definitions) {
            if (!seen.insert(name).second)
                continue;
            // The current size is the very index emplace_back will give a new template: with three
            // templates present, a new name gets 3.
            const auto [at, added] = positions.try_emplace(name, _templates.size());
            if (added)
                _templates.emplace_back(name);
            RenderTemplate &target = _templates[at->second];
            // An existing template loses its old methods here, so techniques that the winning
            // definition does not mention do not linger from an earlier build.
            target.reset(definition->sort_value, definition->bind_shader_parameters, &definition->declaration);
            for (const auto &[technique, method] : definition->technique_choices) {
                const auto [slot, is_new] = technique_positions.try_emplace(technique, _techniques.size());
                if (is_new)
                    _techniques.push_back(technique);
                target.set_method(slot->second, method);
            }
        }
    }

    // Equal sort values keep their order. The list is made anew, so every
    // handle of the old templates reads as gone instead of showing whatever
    // template moved into its place.
    std::vector<size_t> order(_templates.size());
    std::iota(order.begin(), order.end(), size_t(0));
    // Positions are sorted instead of templates: sort values 5, 0, 5 give the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [this](size_t a, size_t b) {
        return _templates[a].sort_value() < _templates[b].sort_value();
    });
    std::vector<RenderTemplate> sorted;
    sorted.reserve(order.size());
    for (size_t position : order)
        sorted.push_back(_templates[position]);
    // The old templates now sit in the local list and are destroyed only when this function
    // returns, after the device has been told.
    _templates.swap(sorted);

    // Sorting has moved the templates, so the positions gathered at the top no longer apply and
    // the index is made anew.
    _index.clear();
    for (size_t i = 0; i < _templates.size(); ++i)
        _index[_templates[i].name()] = static_cast<uint32_t>(i);

    const RenderDeviceResourceInterface *resources = RenderDeviceResourceInterface::instance();
    // The device is told only after list and index agree, so it can look templates up by name
    // during the call.
    if (resources != nullptr && resources->device() != nullptr)
        resources->device()->render_templates_changed();
    raise_version();
}

RenderTemplate *RenderTemplateDatabase::render_template(idstring name)
{
    const auto found = _index.find(name);
    // The pointer goes into the vector that the next rebuild replaces, so callers should keep the
    // name and look it up again.
    return found != _index.end() ? &_templates[found->second] : nullptr;
}

int32_t RenderTemplateDatabase::technique_index(idstring name) const
{
    const auto found = std::find(_techniques.begin(), _techniques.end(), name);
    // A linear search. The result is the index to use with a template's method table, and -1 must
    // be ruled out before it is converted to an unsigned index.
    return found != _techniques.end() ? static_cast<int32_t>(found - _techniques.begin()) : -1;
}

const RenderTemplateDatabase::ConfigFile *RenderTemplateDatabase::config_file(idstring file) const
{
    const auto found = _files.find(file);
    // Null also for a file that was read but had another root element, since such a file leaves no
    // record.
    return found != _files.end() ? found->second.get() : nullptr;
}

namespace {

void push_strings(lua_State *L, const std::vector<std::string> &texts, size_t first)
{
    // The min keeps the unsigned subtraction from wrapping when there are fewer texts than first:
    // no texts and first 1 give a size of 0.
    lua_createtable(L, static_cast<int>(texts.size() - std::min(first, texts.size())), 0);
    for (size_t i = first; i < texts.size(); ++i) {
        lua_pushlstring(L, texts[i].data(), texts[i].size());
        lua_rawseti(L, -2, static_cast<int>(i - first + 1));
    }
}

// A name without pieces has the empty shader and no defines.
int script_name_to_defines(lua_State *L, RenderTemplateDatabase &)
{
    // Argument 1 is the database itself, so the script's own arguments start at 2.
    const std::vector<std::string> parts = pieces(script::Arg<std::string>::read(L, 2), ":");
    lua_createtable(L, 0, 2);
    const std::string shader = parts.empty() ? std::string() : parts[0];
    lua_pushlstring(L, shader.data(), shader.size());
    lua_setfield(L, -2, "shader");
    // Piece 0 is the shader, so for "N:A:B" the defines list holds A at index 1 and B at index 2.
    push_strings(L, parts, 1);
    lua_setfield(L, -2, "defines");
    return 1;
}

int script_name_from_defines(lua_State *L, RenderTemplateDatabase &)
{
    std::string name = script::Arg<std::string>::read(L, 2);
    // Anything but a table, including no argument at all, leaves the plain shader name.
    if (lua_type(L, 3) == LUA_TTABLE) {
        std::vector<std::string> defines;
        const size_t count = lua_objlen(L, 3);
        for (size_t i = 1; i <= count; ++i) {
            lua_rawgeti(L, 3, static_cast<int>(i));
            size_t length = 0;
            // Lua also converts numbers here, so a define 3 becomes "3". Only the copy on the
            // stack changes, not the script's table.
            const char *text = lua_tolstring(L, -1, &length);
            if (text == nullptr)
                luaL_error(L, "RenderTemplateDatabase:render_template_name_from_defines: define %d is not a string",
                           static_cast<int>(i));
            // Copied before the pop, since Lua may free the text once the value is off the stack.
            defines.emplace_back(text, length);
            lua_pop(L, 1);
        }
        std::sort(defines.begin(), defines.end()); // byte-wise: the same defines give the same name
        for (const std::string &define : defines)
            name += ":" + define;
    }
    lua_pushlstring(L, name.data(), name.size());
    return 1;
}

} // namespace

void ScriptBinding<RenderTemplateDatabase>::methods(ScriptMethods<RenderTemplateDatabase> &m)
{
    // render_template(name) -> RenderTemplate, nil for an unknown name
    m.method<&RenderTemplateDatabase::render_template>("render_template");
    // render_template_name_to_defines(name) -> {shader = "N", defines = {"A", "B"}} for "N:A:B"
    m.custom<&script_name_to_defines>("render_template_name_to_defines");
    // render_template_name_from_defines(shader[, {define, ...}]) -> "shader:A:B", the defines sorted
    m.custom<&script_name_from_defines>("render_template_name_from_defines");
}

} // namespace vko

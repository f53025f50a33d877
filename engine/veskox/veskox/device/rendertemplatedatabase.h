#pragma once

// Every render template, built from XML configuration files. For each
// technique of a definition the first method whose platforms, required
// capabilities and required settings match the running system is taken.
// A rebuild after each file read takes every template name from the file
// read last that defines it, sorts the templates by sort value and raises
// the version; consumers keep template pointers and compare versions.
// Templates are never removed. Main thread only.

#include "veskox/device/rendertemplate.h"
#include "veskox/device/shaderinputdeclaration.h"
#include "veskox/scene/versionedobject.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/stiffobject.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vko {

class VariantMap;
class XMLNode;

class RenderTemplateDatabase;
VKO_SCRIPT_CLASS(RenderTemplateDatabase, "RenderTemplateDatabase", NoScriptBase);

class RenderTemplateDatabase : public ScriptReferenceBase,
                               public ScriptReference<RenderTemplateDatabase>,
                               public VersionedObject,
                               public StiffObject {
public:
    static constexpr uint32_t TYPE_ID = 0x44FF3E46;
    VKO_SCRIPT_OBJECT(RenderTemplateDatabase, push_cached_handle)

    struct TemplateDefinition {
        // (technique, method) in the order read.
        std::vector<std::pair<idstring, idstring>> technique_choices;
        int32_t sort_value = 0;
        bool bind_shader_parameters = false;
        ShaderInputDeclaration declaration;
    };
    struct ConfigFile {
        std::map<idstring, std::unique_ptr<TemplateDefinition>> definitions;
        // Of the latest load request; precedence is the order files were read.
        uint8_t priority = 0;
    };

    RenderTemplateDatabase();
    ~RenderTemplateDatabase() override;

    // Reads the file through the virtual file system unless it is recorded
    // already; then only its priority changes. A file that cannot be opened
    // or parsed raises, and one with another root element is passed over;
    // neither is recorded.
    void load_config(idstring file, uint8_t priority);
    // Null for an unknown name.
    RenderTemplate *render_template(idstring name);
    // Position is technique index; names are added by rebuilds, never removed.
    const std::vector<idstring> &techniques() const { return _techniques; }
    // -1 for a technique no rebuild has met.
    int32_t technique_index(idstring name) const;
    // Sorted by sort value.
    const std::vector<RenderTemplate> &templates() const { return _templates; }
    // Null for a file that was not read.
    const ConfigFile *config_file(idstring file) const;

    // Tests of a method's attributes. An empty list names every platform.
    static bool platform_supported(const std::string &platforms);
    // "key|key=value|..."; an absent map or an empty condition holds.
    static bool requirements_met(const std::string &condition, const VariantMap *map);

private:
    void read_config(idstring file, uint8_t priority);
    void read_template(const XMLNode &element, ConfigFile &file);
    void choose_method(const XMLNode &technique, TemplateDefinition &definition);
    void rebuild();

    std::map<idstring, uint32_t> _index;
    std::vector<RenderTemplate> _templates;
    std::vector<idstring> _techniques;
    std::map<idstring, std::unique_ptr<ConfigFile>> _files;
    std::vector<ConfigFile *> _load_order;
};

} // namespace vko

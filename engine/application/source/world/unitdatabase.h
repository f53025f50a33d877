#pragma once

// The unit types of the data tree, by unit name; scripts reach it as the
// global "UnitDatabase". Each ".xml" file directly in the unit directory is
// one type, named after the file's base name.

#include "world/unitdata.h"

#include "veskox/collections/symboltable.h"
#include "veskox/script/scriptclass.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace vko {

class UnitDatabase;
VKO_SCRIPT_CLASS(UnitDatabase, "UnitDatabase", NoScriptBase);

class UnitDatabase : public Singleton<UnitDatabase>, public ScriptReferenceBase, public ScriptReference<UnitDatabase> {
public:
    static constexpr uint32_t TYPE_ID = 0x7279290B;
    VKO_SCRIPT_OBJECT(UnitDatabase, push_cached_handle)

    UnitDatabase() { publish_instance(); }
    ~UnitDatabase() override;

    // Reads every unit file of the directory (an engine path, as the
    // context gives it) in place of what was read before. A file that cannot
    // be taken is skipped with one line on "ERR"; the types with a `mass`
    // element go to the mass-unit manager when there is one.
    void load(const std::string &directory);
    const std::string &directory() const { return _directory; }

    // The type of a unit file's root, as load takes each file; false, with
    // the reason, for a root it cannot take.
    bool add_type(idstring name, const Node &root, std::string &refusal);

    // Null for a name with no type.
    unit_database::UnitData *unit_data(idstring name) const;
    // The data-tree path of the type's unit file, '/' between folders.
    std::string file_of(idstring name) const;
    size_t size() const { return _types.size(); }

private:
    void load_file(const std::string &path, idstring name);

    std::string _directory;
    std::map<idstring, std::unique_ptr<unit_database::UnitData>> _types;
};

} // namespace vko

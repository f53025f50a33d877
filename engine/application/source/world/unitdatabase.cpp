/*
 * Fills a map of unit types from a directory of unit files. load lists the files and hands each to
 * load_file, which parses it and passes the root to add_type; that builds the type, registers its
 * mass element and stores it. A file that cannot be parsed, is refused or raises a DataError costs
 * a line on ERR, and the loop goes on.
 */
#include "world/unitdatabase.h"

#include "scene/massunitmanager.h"
#include "settings/datapath.h"

#include "veskox/config/node.h"
#include "veskox/files/compiledpath.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/error.h"

#include "platform/files.h"

#include <ostream>
#include <vector>

namespace vko {

UnitDatabase::~UnitDatabase() = default;

void UnitDatabase::load(const std::string &directory)
{
    _directory = directory;
    // The map owns the types, so pointers that unit_data gave out earlier dangle from here on.
    _types.clear();
    const std::string folder = data_path(directory);
    std::vector<std::string> names;
    list_config_files(names, folder);
    for (const std::string &name : names)
        load_file(folder + name, idstring(name.substr(0, name.size() - 4)));  // without ".xml"
}

void UnitDatabase::load_file(const std::string &path, idstring name)
{
    Node root;
    if (!Node::load_document(root, path)) {
        ERR << "[UnitDatabase] Skipped " << platform::shown_path(path) << ": it cannot be read" << std::endl;
        return;
    }
    std::string refusal;
    try {
        if (!read_data_file(path, [&] { return add_type(name, root, refusal); }))
            ERR << "[UnitDatabase] Skipped " << platform::shown_path(path) << ": " << refusal << std::endl;
    } catch (const DataError &error) { // read at start-up: the other types still count
        // The error's text already starts with the file's path, so none is added.
        ERR << "[UnitDatabase] Skipped " << error.what() << std::endl;
    }
}

bool UnitDatabase::add_type(idstring name, const Node &root, std::string &refusal)
{
    std::unique_ptr<unit_database::UnitData> data = unit_database::UnitData::read(name, root, refusal);
    if (data == nullptr)
        return false;
    // Comes before the move below, which leaves data null.
    if (MassUnitManagerInterface *mass_units = MassUnitManagerInterface::instance(); mass_units && data->has_mass())
        mass_units->register_unit_type(name, *data->mass());
    // A type of the same name is replaced, which ends the life of the earlier one.
    _types[name] = std::move(data);
    return true;
}

std::string UnitDatabase::file_of(idstring name) const { return data_path(_directory) + name.s() + ".xml"; }

unit_database::UnitData *UnitDatabase::unit_data(idstring name) const
{
    auto found = _types.find(name);
    return found != _types.end() ? found->second.get() : nullptr;
}

void ScriptBinding<UnitDatabase>::methods(ScriptMethods<UnitDatabase> &m)
{
    m.method<&UnitDatabase::unit_data>("unit_data");  // unit_data(name) -> UnitData or nil
}

} // namespace vko

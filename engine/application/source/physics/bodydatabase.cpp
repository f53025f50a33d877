/*
 * Gives each registered description its position in the list and a second number from one of two
 * counters, so a body and a phantom can both be 0. The lookups share one map search; a missing
 * body or phantom is also logged, a missing description is not.
 */
#include "physics/bodydatabase.h"

#include "physics/builder.h"
#include "veskox/utility/debugstream.h"

namespace vko {

namespace {

int32_t find(const std::map<idstring, int32_t> &names, idstring name)
{
    auto found = names.find(name);
    return found == names.end() ? BodyDatabase::NOT_FOUND : found->second;
}

} // namespace

BodyDatabase::BodyDatabase() = default;
// Defined here because destroying the unique_ptrs needs the complete ShapeBuilder, which the
// header only declares.
BodyDatabase::~BodyDatabase() = default;

int32_t BodyDatabase::body_index(idstring name) const
{
    static const idstring world("@world");
    if (name == world)
        return WORLD;
    int32_t index = find(_bodies, name);
    if (index == NOT_FOUND)
        WRN << "[BodyDatabase:body_index] Cant find body \"" << name.s() << "\"" << std::endl;
    return index;
}

int32_t BodyDatabase::phantom_index(idstring name) const
{
    int32_t index = find(_phantoms, name);
    if (index == NOT_FOUND)
        WRN << "[BodyDatabase:phantom_index] Cant find phantom \"" << name.s() << "\"" << std::endl;
    return index;
}

int32_t BodyDatabase::description_index(idstring name) const
{
    return find(_description_positions, name);
}

void register_body_description(BodyDatabase &data, std::unique_ptr<ShapeBuilder> description)
{
    // Both are read first: the move below leaves description null.
    const idstring name = description->template_name;
    const bool phantom = description->phantom;
    // The size before the append is the new position. A repeated name finds the later description;
    // the earlier one stays in the list.
    data._description_positions[name] = int32_t(data._descriptions.size());
    data._descriptions.push_back(std::move(description));
    if (phantom)
        data._phantoms[name] = data._phantom_count++;
    else
        data._bodies[name] = data._body_count++;
}

} // namespace vko

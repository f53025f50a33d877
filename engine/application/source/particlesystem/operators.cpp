#include "particlesystem/operators.h"

#include "veskox/config/node.h"
#include "veskox/utility/error.h"

#include <algorithm>

namespace effects_tng {

namespace {

// The line the unavailable kinds report.
constexpr int UNAVAILABLE_LINE = 1;

} // namespace

bool ElementCursor::at_end() const { return _index >= _stack->num_children(); }

const vko::Node &ElementCursor::element() const
{
    static const vko::Node nothing;
    return at_end() ? nothing : _stack->child(_index);
}

ElementCursor &ElementCursor::operator++()
{
    if (!at_end()) // at the end it stays: what is missing reads as absent, not past the end
        ++_index;
    return *this;
}

void ParticleBounds::widen(const Vec4 &p)
{
    for (size_t lane = 0; lane < 4; ++lane) {
        min[lane] = std::min(min[lane], p[lane]);
        max[lane] = std::max(max[lane], p[lane]);
    }
}

std::string stack_type_name(const std::vector<std::string> &members)
{
    std::string name = "[STACK]:";
    for (size_t i = 0; i < members.size(); ++i)
        name += (i == 0 ? "" : " + ") + members[i];
    return name;
}

namespace {

template <class Member> std::string members_type_name(const std::vector<std::unique_ptr<Member>> &members)
{
    std::vector<std::string> names;
    for (const std::unique_ptr<Member> &member : members)
        names.push_back(member->type_name());
    return stack_type_name(names);
}

template <class Member> void members_access(const std::vector<std::unique_ptr<Member>> &members, AccessList &list)
{
    for (const std::unique_ptr<Member> &member : members)
        member->access_pattern(list);
}

template <class Member>
void members_configure(const std::vector<std::unique_ptr<Member>> &members, ElementCursor &cursor,
                       const MoldContext &context)
{
    for (const std::unique_ptr<Member> &member : members)
        member->configure(cursor, context); // one cursor: each member leaves it at the next member's element
}

} // namespace

void InitializerStack::access_pattern(AccessList &list) const { members_access(_members, list); }
void InitializerStack::configure(ElementCursor &cursor, const MoldContext &context)
{
    members_configure(_members, cursor, context);
}
std::string InitializerStack::type_name() const { return members_type_name(_members); }
void InitializerStack::initialize(InitializerContext &context) const
{
    for (const std::unique_ptr<Initializer> &member : _members)
        member->initialize(context);
}

void SimulatorStack::access_pattern(AccessList &list) const { members_access(_members, list); }
void SimulatorStack::configure(ElementCursor &cursor, const MoldContext &context)
{
    members_configure(_members, cursor, context);
}
std::string SimulatorStack::type_name() const { return members_type_name(_members); }
void SimulatorStack::simulate(SimulatorContext &context) const
{
    for (const std::unique_ptr<Simulator> &member : _members)
        member->simulate(context);
}
bool SimulatorStack::needs_world_slice() const
{
    for (const std::unique_ptr<Simulator> &member : _members) {
        if (member->needs_world_slice())
            return true;
    }
    return false;
}
void SimulatorStack::declare_variables(SimulatorStateDefs &defs) const
{
    for (const std::unique_ptr<Simulator> &member : _members)
        member->declare_variables(defs);
}

void VisualizerStack::access_pattern(AccessList &list) const { members_access(_members, list); }
void VisualizerStack::configure(ElementCursor &cursor, const MoldContext &context)
{
    members_configure(_members, cursor, context);
}
std::string VisualizerStack::type_name() const { return members_type_name(_members); }
void VisualizerStack::visualize(VisualizerContext &context) const
{
    for (const std::unique_ptr<Visualizer> &member : _members)
        member->visualize(context);
}
void VisualizerStack::reserve_set(ReserveContext &context) const
{
    for (const std::unique_ptr<Visualizer> &member : _members)
        member->reserve_set(context);
}
float VisualizerStack::max_radius() const
{
    float radius = 0.0f; // members that report nothing positive leave 0
    for (const std::unique_ptr<Visualizer> &member : _members)
        radius = std::max(radius, member->max_radius());
    return radius;
}

void require_setting(bool present, const char *source, int line, const char *message)
{
    if (!present)
        vko::raise_assertion(source, line, "had", message);
}

void raise_operator_unavailable(const char *source, const char *element)
{
    vko::raise_assertion(source, UNAVAILABLE_LINE, "had", std::string("Operator ") + element + " is not available yet");
}

} // namespace effects_tng

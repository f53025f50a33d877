#pragma once

// The culling manager's list of groups. Culling groups enter themselves and
// leave from their destructors; the list keeps no order.

#include <vector>

namespace vko {

class CullingGroup;
class Renderable;

class CullingManager {
public:
    void add_group(CullingGroup *group) { _groups.push_back(group); }
    // The last group takes the removed one's place; an unknown group
    // changes nothing.
    void remove_group(CullingGroup *group);
    const std::vector<CullingGroup *> &groups() const { return _groups; }

private:
    std::vector<CullingGroup *> _groups; // not owned
};

// A set of renderables culled together. It enters its manager's list when
// made and leaves it when destroyed.
class CullingGroup {
public:
    explicit CullingGroup(CullingManager &manager) : _manager(manager) { manager.add_group(this); }
    ~CullingGroup() { _manager.remove_group(this); }
    CullingGroup(const CullingGroup &) = delete;
    CullingGroup &operator=(const CullingGroup &) = delete;

    void add(Renderable *renderable) { _renderables.push_back(renderable); }
    const std::vector<Renderable *> &renderables() const { return _renderables; }

private:
    CullingManager &_manager;
    std::vector<Renderable *> _renderables; // not owned
};

} // namespace vko

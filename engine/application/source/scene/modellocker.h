#pragma once

// The model locks of a scene: named sets of models drawn within a depth
// range.

namespace vko {

class CullingManager;

class ModelLocker {
public:
    explicit ModelLocker(CullingManager &culling_manager) : _culling_manager(culling_manager) {}
    ModelLocker(const ModelLocker &) = delete;
    ModelLocker &operator=(const ModelLocker &) = delete;

    void unlock_all() {}

private:
    CullingManager &_culling_manager;
};

} // namespace vko

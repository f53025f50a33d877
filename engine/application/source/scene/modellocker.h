#pragma once

// The model locks of a scene: named sets of models drawn within a range of
// view depths, switched on and off by name. The merging of a lock's models
// comes with the locks' own step; until then a lock holds its models and
// settings.

#include "veskox/collections/symboltable.h"

#include <map>
#include <memory>
#include <vector>

namespace vko {

class CullingManager;
class Model;

class ModelLocker {
public:
    // -1 from scripts: no bound on that side.
    static constexpr float UNBOUNDED = -1.0f;

    struct Lock {
        std::vector<Model *> models;
        bool depth_only = false;
        float min_depth = 0.0f;
        float max_depth = 0.0f;
        bool enabled = false; // a new lock is not
    };

    explicit ModelLocker(CullingManager &culling_manager) : _culling_manager(culling_manager) {}
    ModelLocker(const ModelLocker &) = delete;
    ModelLocker &operator=(const ModelLocker &) = delete;

    // A name in use logs an error and locks nothing. The depths are the
    // scripts' numbers: UNBOUNDED gives the lowest or largest float.
    void lock(idstring name, const std::vector<Model *> &models, bool depth_only, float min_depth, float max_depth);
    // An unknown name does nothing.
    void set_lock_enable(idstring name, bool enabled);
    void unlock(idstring name);
    // Every lock goes without being switched off first: the scene unloads next.
    void unlock_all() { _locks.clear(); }

    // Null for an unknown name.
    const Lock *find(idstring name) const;
    size_t size() const { return _locks.size(); }

private:
    CullingManager &_culling_manager;
    std::map<idstring, std::unique_ptr<Lock>> _locks;
};

} // namespace vko

#pragma once

// The links of the volume query chains: shapes to bodies, units to their
// bodies, the finders' region tests, the sort by distance, and the wake-up
// action. Each lives on the stack of one query.

#include "physics/slotmask.h"
#include "veskox/collections/collector.h"
#include "veskox/math/vector3.h"

#include "platform/physx/scene.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace ps3_name_collision {
class Body;
}

namespace vko {

class Unit;
class UnitManager;
class VolumeQuery;
using ps3_name_collision::Body;

// The body of each overlapped shape once, by mode: bit 1 non-phantoms, bit 2 phantoms.
class FindPhysicsReporter : public px::UserEntityReport<px::Shape *>, public Generator<Body *> {
public:
    enum Mode { BODIES = 1, PHANTOMS = 2 };
    FindPhysicsReporter(Collector<Body *> &next, int mode) : Generator(next), _mode(mode) {}
    bool on_event(uint32_t count, px::Shape **shapes) override;

private:
    int _mode;
    SeenItems<Body *> _passed;
    std::vector<Body *> _bodies;
};

// Every body of a unit of the query's slots that is not its ignored unit.
class ExtractBodiesCollector : public Filter<Unit *, Body *> {
public:
    ExtractBodiesCollector(Collector<Body *> &next, const VolumeQuery &query) : Filter(next), _query(query) {}
    void collect(Unit *const &unit) override;

private:
    const VolumeQuery &_query;
};

// Bodies of units in the slots, other than the ignored unit, in the region.
class BodyFinderBodyCollector : public Filter<Body *, Body *> {
public:
    BodyFinderBodyCollector(Collector<Body *> &next, const VolumeQuery &query) : Filter(next), _query(query) {}
    void collect(Body *const &body) override;

private:
    const VolumeQuery &_query;
};

// Units in the slots, other than the ignored unit, with a body in the
// region; in position mode, whose position (grown by the model's radius)
// lies in it.
class BodyFinderUnitCollector : public Filter<Unit *, Unit *> {
public:
    BodyFinderUnitCollector(Collector<Unit *> &next, const VolumeQuery &query, bool position_mode)
        : Filter(next), _query(query), _position_mode(position_mode)
    {
    }
    void collect(Unit *const &unit) override;

private:
    const VolumeQuery &_query;
    bool _position_mode;
};

// BodyFinderUnitCollector fed by the slot walk, from the slots' body places:
// the same units in the same order, then done. A body whose root object
// stands alone and up to date is tested at its place before anything else
// of it is read; every other body as the walk tests it.
void find_units_at_body_places(const VolumeQuery &query, const UnitManager &units, bool disabled_too,
                               Collector<Unit *> &out);

// Half the largest extent of the body's own box; 0 while it is empty.
float body_reach(const Body &body);

// The unit of each body in the region, once.
class UnitsFromBodiesCollector : public Filter<Body *, Unit *> {
public:
    UnitsFromBodiesCollector(Collector<Unit *> &next, const VolumeQuery &query) : Filter(next), _query(query) {}
    void collect(Body *const &body) override;

private:
    const VolumeQuery &_query;
    SeenItems<Unit *> _passed;
};

// Bodies of every unit but one.
class IgnorePhantomUnitCollector : public Filter<Body *, Body *> {
public:
    IgnorePhantomUnitCollector(Collector<Body *> &next, const Unit *unit) : Filter(next), _unit(unit) {}
    void collect(Body *const &body) override;

private:
    const Unit *_unit;
};

// Where sorted finds measure from: the actor's place for a body with one,
// else its object's; a unit's position.
Vector3 sort_position(const Body &body);
Vector3 sort_position(const Unit &unit);

// Keeps every item with its squared distance from a point and passes them
// on nearest first when done; equal distances keep their order.
template <class T> class SortCollector : public Filter<T *, T *> {
public:
    SortCollector(Collector<T *> &next, const Vector3 &from) : Filter<T *, T *>(next), _from(from) {}
    void collect(T *const &item) override { _items.emplace_back((sort_position(*item) - _from).length_squared(), item); }
    void done() override
    {
        std::stable_sort(_items.begin(), _items.end(), [](const auto &l, const auto &r) { return l.first < r.first; });
        for (const auto &[key, item] : _items)
            this->next().collect(item);
        _items.clear();
        this->next().done();
    }

private:
    Vector3 _from;
    std::vector<std::pair<float, T *>> _items;
};

// Wakes dynamic bodies for a second.
class Activate : public Collector<Body *> {
public:
    void collect(Body *const &body) override;
};

} // namespace vko

#pragma once

// Mass units as records: where a unit stands, how it is turned (packed in
// 32 bits) and of which type, kept while no viewer is near it. One array of
// records is cut into 13 contiguous distance bands, so that each frame's
// distance scan looks at a bounded share of every band; records move from
// band to band by swaps at the band borders.

#include "veskox/collections/symboltable.h"
#include "veskox/math/quaternion.h"
#include "veskox/math/vector3.h"
#include "veskox/script/weakpointer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace vko {

class Unit;

// The square root read off the float's bit pattern: exact for even powers
// of two, a few per cent off elsewhere, meaningless below 1.
float sqrt_approx(float x);

struct MassUnit {
    static constexpr float FAR_DISTANCE = 1e12f;

    MassUnit() = default;
    // Refuses a position whose largest coordinate magnitude reaches 1e10,
    // and a rotation too far from unit length to pack.
    MassUnit(const Vector3 &position, const GQuat &rotation);

    static uint32_t pack_rotation(const GQuat &q);
    static GQuat unpack_rotation(uint32_t packed);
    GQuat unpacked_rotation() const { return unpack_rotation(rotation); }

    void swap(MassUnit &other);

    Vector3 position;
    uint32_t rotation = 0;
    // By how much, squared, the nearest viewer lies outside the record's
    // radius; 0 inside it.
    float distance = FAR_DISTANCE;
    WeakPointer<Unit> unit;
    idstring type; // the pool's records only
};

class MassUnitBands {
public:
    static constexpr int BAND_COUNT = 13;
    static constexpr int SPARE = 0;     // the unit is live, or the record was dropped
    static constexpr int ACTIVATE = 1;  // a viewer is inside the radius
    static constexpr int NEAREST = 2;
    static constexpr int FARTHEST = 12;

    struct DistanceBand {
        int32_t first = 0;
        int32_t end = 0;
        float lower = 0.0f; // cm; negative: no lower bound
        float upper = 0.0f; // cm; negative: no record belongs here
        int32_t cursor = 0; // the record the scan examined last
        bool fits(float distance) const;
        int32_t size() const { return end - first; }
    };

    // R² of a record examined by the scan; a negative answer says that the
    // record's unit is gone and the record is to be removed.
    using Radius = std::function<float(const MassUnit &)>;

    MassUnitBands();

    // Each returns the record's new index.
    int32_t move_toward(int32_t index, int from, int to);
    int32_t settle(int32_t index, int band);
    void remove(int band, int32_t index);
    void add_far(const MassUnit &record);
    void add_spare(const MassUnit &record);
    void clear();
    void trim() { _records.shrink_to_fit(); }

    // One frame's look at every band from the nearest: each band in
    // proportion to how far the first viewer moved since the last scan
    // (`last_viewer`, updated), plus ten records; wholly after a jump of
    // more than 20 m or with `refresh`.
    void scan(const std::vector<Vector3> &viewers, Vector3 &last_viewer, bool refresh, const Radius &radius);

    const DistanceBand &band(int index) const { return _bands[index]; }
    int32_t size() const { return int32_t(_records.size()); }
    MassUnit &operator[](int32_t index) { return _records[size_t(index)]; }
    const MassUnit &operator[](int32_t index) const { return _records[size_t(index)]; }

private:
    void swap_records(int32_t a, int32_t b);
    int32_t step_up(int32_t index, int band);
    int32_t step_down(int32_t index, int band);
    void append(const MassUnit &record);
    void scan_band(int band, int32_t count, const std::vector<Vector3> &viewers, const Radius &radius);

    std::vector<MassUnit> _records;
    std::array<DistanceBand, BAND_COUNT> _bands;
};

} // namespace vko

// One frame of 100,000 pool records under a viewer walking 300 cm a frame
// across a square kilometre: the distance bands (the scan, the records of
// band 1 made live, the check of the live ones against the out distance)
// against a nanoflann radius search over a k-d tree of the same positions,
// which finds every record within the in distance each frame. Both count
// their activations over the same walk, so they show they do the same work.

#include "scene/massunit.h"

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using vko::MassUnit;
using vko::MassUnitBands;
using vko::Vector3;

constexpr int RECORDS = 100000;
constexpr float HALF = 50000.0f; // cm
constexpr float IN = 1000.0f;
constexpr float OUT = 2000.0f;
constexpr float STEP = 300.0f;
constexpr uint32_t LIVE_SCAN_FRAMES = 30;

const std::vector<Vector3> &positions()
{
    static const std::vector<Vector3> made = [] {
        std::mt19937 random(100000);
        std::uniform_real_distribution<float> coordinate(-HALF, HALF);
        std::vector<Vector3> p(RECORDS);
        for (Vector3 &v : p)
            v = {coordinate(random), coordinate(random), 0.0f};
        return p;
    }();
    return made;
}

// Around a square 400 m inside the edge, 300 cm a frame.
Vector3 walker(int64_t frame)
{
    const float side = 2.0f * (HALF - 10000.0f);
    const float along = std::fmod(float(frame) * STEP, 4.0f * side);
    const int leg = int(along / side);
    const float t = along - float(leg) * side - side * 0.5f;
    const float edge = side * 0.5f;
    const Vector3 corners[4] = {{t, -edge, 0}, {edge, t, 0}, {-t, edge, 0}, {-edge, -t, 0}};
    return corners[leg & 3];
}

struct Live {
    Vector3 position;
    uint32_t record;
};

// What both sides do with their live records: about a thirtieth of them
// a frame go back when the viewer is beyond the out distance.
template <class Leave> void check_live(std::vector<Live> &live, uint32_t &cursor, const Vector3 &viewer, Leave leave)
{
    const size_t count = live.size() / LIVE_SCAN_FRAMES + 1;
    for (size_t n = 0; n < count && !live.empty(); ++n) {
        cursor = uint32_t((uint64_t(cursor) + 1) % live.size());
        if ((live[cursor].position - viewer).length_squared() <= OUT * OUT)
            continue;
        leave(live[cursor]);
        live[cursor] = live.back();
        live.pop_back();
        --cursor;
    }
}

class BandsSide {
public:
    BandsSide()
    {
        for (int i = 0; i < RECORDS; ++i) {
            MassUnit record(positions()[size_t(i)], vko::GQuat(0, 0, 0, 1));
            record.rotation = uint32_t(i); // the record's own number, for the comparison
            _bands.add_far(record);
        }
    }
    void frame(const Vector3 &viewer)
    {
        const std::vector<Vector3> viewers{viewer};
        _bands.scan(viewers, _last, _refresh, [this](const MassUnit &) {
            ++examined;
            return IN * IN;
        });
        while (_bands.band(MassUnitBands::ACTIVATE).size() > 0) {
            const int32_t index = _bands.band(MassUnitBands::ACTIVATE).first;
            _live.push_back({_bands[index].position, _bands[index].rotation});
            _bands.move_toward(index, MassUnitBands::ACTIVATE, MassUnitBands::SPARE);
            ++activations;
        }
        check_live(_live, _cursor, viewer, [this](const Live &leaving) {
            MassUnit record;
            record.position = leaving.position;
            record.rotation = leaving.record;
            _bands[0] = record; // a spare record's place
            _bands.settle(0, MassUnitBands::SPARE);
        });
        _refresh = false;
    }
    int64_t activations = 0;
    int64_t examined = 0;

private:
    MassUnitBands _bands;
    Vector3 _last;
    std::vector<Live> _live;
    uint32_t _cursor = 0;
    bool _refresh = true;
};

struct Cloud {
    size_t kdtree_get_point_count() const { return positions().size(); }
    float kdtree_get_pt(size_t index, size_t dim) const
    {
        const Vector3 &p = positions()[index];
        return dim == 0 ? p.x : dim == 1 ? p.y : p.z;
    }
    template <class Box> bool kdtree_get_bbox(Box &) const { return false; }
};

using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud, 3, uint32_t>;

class TreeSide {
public:
    TreeSide() : _tree(3, _cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10)), _active(RECORDS, 0)
    {
        _tree.buildIndex();
    }
    void frame(const Vector3 &viewer)
    {
        _matches.clear();
        const float query[3] = {viewer.x, viewer.y, viewer.z};
        _tree.radiusSearch(query, IN * IN, _matches, nanoflann::SearchParams(32, 0.0f, false));
        for (const auto &[index, distance] : _matches) {
            if (_active[index] != 0)
                continue;
            _active[index] = 1;
            _live.push_back({positions()[index], index});
            ++activations;
        }
        check_live(_live, _cursor, viewer, [this](const Live &leaving) { _active[leaving.record] = 0; });
    }
    int64_t activations = 0;

private:
    Cloud _cloud;
    Tree _tree;
    std::vector<char> _active;
    std::vector<std::pair<uint32_t, float>> _matches;
    std::vector<Live> _live;
    uint32_t _cursor = 0;
};

template <class Side> void walk(benchmark::State &state)
{
    Side side;
    int64_t frame = 0;
    for (auto _ : state)
        side.frame(walker(frame++));
    state.counters["activations_per_1000_frames"] = double(side.activations) * 1000.0 / double(frame);
    state.counters["frames"] = double(frame);
    if constexpr (requires { side.examined; })
        state.counters["examined_per_frame"] = double(side.examined) / double(frame);
}

// The same 3,000 frames on both sides, so their activations can be compared.
template <class Side> void fixed_walk(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        Side side; // the records or the tree are made before the walk
        state.ResumeTiming();
        for (int64_t frame = 0; frame < 3000; ++frame)
            side.frame(walker(frame));
        state.counters["activations"] = double(side.activations);
    }
}

void BM_MassUnitBandsFrame(benchmark::State &state) { walk<BandsSide>(state); }
void BM_NanoflannRadiusFrame(benchmark::State &state) { walk<TreeSide>(state); }
void BM_MassUnitBandsWalkOf3000Frames(benchmark::State &state) { fixed_walk<BandsSide>(state); }
void BM_NanoflannWalkOf3000Frames(benchmark::State &state) { fixed_walk<TreeSide>(state); }

BENCHMARK(BM_MassUnitBandsFrame);
BENCHMARK(BM_NanoflannRadiusFrame);
BENCHMARK(BM_MassUnitBandsWalkOf3000Frames)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NanoflannWalkOf3000Frames)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();

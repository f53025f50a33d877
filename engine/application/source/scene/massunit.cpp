/*
 * Keeps the records of dormant units in one array, cut into adjacent bands by distance to the
 * nearest viewer, and packs each rotation into 32 bits. A scan walks a share of the bands from
 * NEAREST outward, asks the caller's Radius callback for a squared radius, stores how far outside
 * it the viewer is, and then settles, activates or removes the record. A move swaps the record
 * with one at a band border and shifts that border by one, so the bands stay without gaps. An
 * index or reference held across a move may therefore name another record.
 */
#include "scene/massunit.h"

#include "veskox/utility/error.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vko {

namespace {

// The checks name the manager's source, as its messages always have.
constexpr const char SOURCE[] = "massunitmanager";

constexpr float POSITION_LIMIT = 1e10f;
constexpr uint32_t FIELD_BITS = 10;
constexpr uint32_t FIELD_MASK = (1u << FIELD_BITS) - 1;
// In a unit quaternion a component that is not the largest lies within ±0.7071, and this shift
// makes it positive: -0.7071 packs as 29 and 0.7071 as 994, both inside a ten-bit field.
constexpr float FIELD_OFFSET = 0.75f;
constexpr float FIELD_SCALE = 0.6666667f; // the float nearest 2/3
constexpr long double FIELD_STEP = 0.00146484375L; // 1.5 / 1024
constexpr float NO_EDGE = -1e19f;

// Row i belongs to band i. The first two rows have no upper edge, so no distance fits them and
// records get there only by an explicit move. From band 2 on, an upper edge equals the next lower
// edge, so no distance falls between two bands.
constexpr float BAND_EDGES[MassUnitBands::BAND_COUNT][2] = {
    {NO_EDGE, NO_EDGE}, {NO_EDGE, NO_EDGE}, {NO_EDGE, 200.0f},     {200.0f, 500.0f},     {500.0f, 1000.0f},
    {1000.0f, 2000.0f}, {2000.0f, 4000.0f}, {4000.0f, 8000.0f},    {8000.0f, 16000.0f},  {16000.0f, 32000.0f},
    {32000.0f, 64000.0f}, {64000.0f, 128000.0f}, {128000.0f, 1e19f},
};

const char *const FIELD_CHECKS[3] = {"q1 < (1 << 10)", "q2 < (1 << 10)", "q3 < (1 << 10)"};

// Extended precision, truncated toward zero; a negative k is refused as well.
int64_t quantise(float v) { return int64_t(((long double)v + FIELD_OFFSET) * FIELD_SCALE * 1024.0L); }

float dequantise(uint32_t k) { return float((long double)k * FIELD_STEP - FIELD_OFFSET); }

// Not a number is not below the limit either.
bool within(const Vector3 &v, float limit)
{
    return std::fabs(v.x) < limit && std::fabs(v.y) < limit && std::fabs(v.z) < limit;
}

float squared_distance(const Vector3 &a, const Vector3 &b) { return (a - b).length_squared(); }

float nearest_viewer(const Vector3 &position, const std::vector<Vector3> &viewers)
{
    if (viewers.size() == 1)
        return squared_distance(position, viewers.front());
    float nearest = 1e20f;
    for (const Vector3 &viewer : viewers)
        nearest = std::min(nearest, squared_distance(position, viewer));
    return nearest;
}

} // namespace

// Halving the offset from the bits of 1.0 halves the exponent: 16 is 0x41800000, its offset
// 0x02000000 becomes 0x01000000, and 0x40800000 is 4.
float sqrt_approx(float x)
{
    const uint32_t bits = ((std::bit_cast<uint32_t>(x) - 0x3F800000u) >> 1) + 0x3F800000u;
    return std::bit_cast<float>(bits);
}

MassUnit::MassUnit(const Vector3 &position_, const GQuat &rotation_)
    : position(position_), rotation(pack_rotation(rotation_))
{
    if (!within(position, POSITION_LIMIT))
        raise_assertion(SOURCE, __LINE__, "_pos.norminf() < 1e+10", "[MassUnit] Pos too big");
}

// Stores the index of the largest component in bits 0 and 1 and the other three, in order, as
// ten-bit fields from bit 2. The identity drops w and gives 3 with three fields of 512, which is
// 0x80200803.
uint32_t MassUnit::pack_rotation(const GQuat &q)
{
    const float c[4] = {q.x, q.y, q.z, q.w};
    uint32_t dropped = 0;
    for (uint32_t i = 1; i < 4; ++i)
        if (c[i] * c[i] > c[dropped] * c[dropped]) // ties keep the earlier component
            dropped = i;
    // Only the index of the dropped component is stored, and unpack_rotation rebuilds it as a root
    // that is not negative, so the quaternion is flipped here until that holds.
    const float sign = c[dropped] < 0.0f ? -1.0f : 1.0f; // q and -q pack alike
    uint32_t packed = dropped;
    uint32_t field = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        if (i == dropped)
            continue;
        const int64_t k = quantise(sign * c[i]);
        // Checked before the shift, because an eleventh bit would spill into the next field.
        if (k < 0 || k > int64_t(FIELD_MASK))
            raise_assertion(SOURCE, __LINE__, FIELD_CHECKS[field], "");
        packed |= uint32_t(k) << (2 + FIELD_BITS * field);
        ++field;
    }
    return packed;
}

GQuat MassUnit::unpack_rotation(uint32_t packed)
{
    const uint32_t dropped = packed & 3u;
    float kept[3];
    for (uint32_t field = 0; field < 3; ++field)
        kept[field] = dequantise((packed >> (2 + FIELD_BITS * field)) & FIELD_MASK);
    const float rest = 1.0f - kept[0] * kept[0] - kept[1] * kept[1] - kept[2] * kept[2];
    float c[4];
    // The clamp keeps the root real for any word: a packed 0 reads as three times -0.75, whose
    // squares leave a rest of -0.6875.
    c[dropped] = std::sqrt(std::clamp(rest, 0.0f, 1.0f));
    for (uint32_t i = 0, field = 0; i < 4; ++i)
        if (i != dropped)
            c[i] = kept[field++];
    return GQuat(c[0], c[1], c[2], c[3]);
}

void MassUnit::swap(MassUnit &other)
{
    std::swap(position, other.position);
    std::swap(rotation, other.rotation);
    std::swap(distance, other.distance);
    std::swap(type, other.type);
    if (unit.block() == NO_WEAK_BLOCK && other.unit.block() == NO_WEAK_BLOCK)
        return; // pool records hold no unit: nothing to exchange
    WeakPointer<Unit> held = unit;
    unit = other.unit;
    other.unit = held;
}

bool MassUnitBands::DistanceBand::fits(float d) const
{
    // Compares squares, as a record's distance is squared: band 3, 200 to 500 cm, takes 40000 to
    // 250000. Both edges count as inside, so a record exactly on a shared edge stays in whichever
    // band it is in.
    return (lower < 0.0f || d >= lower * lower) && (upper >= 0.0f && d <= upper * upper);
}

MassUnitBands::MassUnitBands()
{
    for (int i = 0; i < BAND_COUNT; ++i) {
        _bands[size_t(i)].lower = BAND_EDGES[i][0];
        _bands[size_t(i)].upper = BAND_EDGES[i][1];
    }
}

void MassUnitBands::swap_records(int32_t a, int32_t b)
{
    if (a != b)
        _records[size_t(a)].swap(_records[size_t(b)]);
}

// The end of a band and the first index of the next are the same number, so both drop together.
// With band 3 at [0,4) and band 4 at [4,9), record 1 trades places with record 3, and 3 is then
// the first of band 4.
int32_t MassUnitBands::step_up(int32_t index, int band)
{
    --_bands[size_t(band)].end;
    const int32_t border = --_bands[size_t(band) + 1].first;
    swap_records(index, border);
    return border;
}

int32_t MassUnitBands::step_down(int32_t index, int band)
{
    ++_bands[size_t(band)].first;
    const int32_t border = ++_bands[size_t(band) - 1].end - 1;
    swap_records(index, border);
    return border;
}

int32_t MassUnitBands::move_toward(int32_t index, int from, int to)
{
    const DistanceBand &b = _bands[size_t(from)];
    if (!(index >= b.first && index < b.end))
        raise_assertion(SOURCE, __LINE__, "unit >= from.begin() && unit < from.end()", "");
    // Crosses one border at a time, because the borders of the bands in between, even empty ones,
    // must shift too.
    for (int n = from; n != to;) {
        if (n < to)
            index = step_up(index, n++);
        else
            index = step_down(index, n--);
    }
    return index;
}

int32_t MassUnitBands::settle(int32_t index, int band)
{
    const DistanceBand &b = _bands[size_t(band)];
    if (!(index >= b.first && index < b.end))
        raise_assertion(SOURCE, __LINE__, "unit >= from.begin() && unit < from.end()", "");
    const float d = _records[size_t(index)].distance;
    for (;;) {
        const DistanceBand &here = _bands[size_t(band)];
        if (here.fits(d))
            return index;
        if (here.upper >= 0.0f && d <= here.upper * here.upper) // below the lower edge
            index = step_down(index, band--);
        else if (band == FARTHEST) // not a number fits no band: it stays farthest
            return index;
        else
            index = step_up(index, band++); // the sentinel bands are left upward
    }
}

void MassUnitBands::remove(int band, int32_t index)
{
    const DistanceBand &b = _bands[size_t(band)];
    if (!(index >= b.first && index < b.end))
        raise_assertion(SOURCE, __LINE__, "unit >= b.begin() && unit < b.end()", "");
    // The farthest band ends where the array ends, so from there a single swap brings the record
    // to the last slot, where it can be popped without moving the rest.
    index = move_toward(index, band, FARTHEST);
    swap_records(index, size() - 1);
    _records.pop_back(); // gives the unit handle back
    --_bands[FARTHEST].end;
}

void MassUnitBands::append(const MassUnit &record)
{
    _records.push_back(record);
    ++_bands[FARTHEST].end;
}

void MassUnitBands::add_far(const MassUnit &record)
{
    append(record);
    // A record with the default distance of 1e12 fits the farthest band and stays there; one that
    // already has a nearer distance is carried to its band at once.
    settle(size() - 1, FARTHEST);
}

void MassUnitBands::add_spare(const MassUnit &record)
{
    append(record);
    move_toward(size() - 1, FARTHEST, SPARE);
}

void MassUnitBands::clear()
{
    _records.clear();
    // The cursors keep their values, which does no harm: scan_band starts from a band's first
    // record when its cursor lies outside the band.
    for (DistanceBand &b : _bands)
        b.first = b.end = 0;
}

void MassUnitBands::scan(const std::vector<Vector3> &viewers, Vector3 &last_viewer, bool refresh, const Radius &radius)
{
    // Needs at least one viewer. Only the first one's movement decides the share, though the
    // distances are taken to the nearest of them all.
    const Vector3 step = viewers.front() - last_viewer;
    const float moved = float(std::sqrt((long double)step.length_squared()));
    last_viewer = viewers.front();
    for (int i = NEAREST; i < BAND_COUNT; ++i) {
        const DistanceBand &b = _bands[size_t(i)];
        const DistanceBand &inner = _bands[size_t(i) - 1];
        // The nearest band is taken whole. Farther out, the share is the step over the width of
        // the band inside: after 2000 cm, band 8 lies beyond a band 4000 wide, so 30 records give
        // 30 * 0.5 + 10 = 25.
        float share = 1.0f;
        if (i == NEAREST + 1)
            share = moved / (b.lower * 0.5f);
        else if (i > NEAREST + 1)
            share = moved / (inner.upper - inner.lower);
        const int32_t n = b.size();
        const float wanted = float(n) * share + 10.0f;
        int32_t m = wanted < float(n) ? int32_t(wanted) : n; // a step that is not a number takes all
        if (refresh || moved > 2000.0f)
            m = n;
        scan_band(i, m, viewers, radius);
    }
}

void MassUnitBands::scan_band(int i, int32_t count, const std::vector<Vector3> &viewers, const Radius &radius)
{
    DistanceBand &b = _bands[size_t(i)];
    int32_t k = b.cursor;
    for (int32_t j = 0; j < count; ++j) {
        if (b.first >= b.end)
            break; // every record of the band has left it
        int32_t index = b.first;
        // Goes on behind the record examined last, and back to the band's first one when the
        // cursor has run out of the band.
        ++k;
        if (k >= b.first && k < b.end)
            index = k;
        const float r2 = radius(_records[size_t(index)]);
        if (r2 < 0.0f) {
            remove(i, index);
            continue;
        }
        // This names a slot, not a record: after a move the slot may hold another one, so the
        // distance is stored first.
        MassUnit &record = _records[size_t(index)];
        // A viewer 1024 cm away and a radius of 256 give 768 cm outside, stored as 589824, which
        // belongs in band 4.
        float e = sqrt_approx(nearest_viewer(record.position, viewers)) - sqrt_approx(r2);
        e = e < 0.0f ? 0.0f : e * e;
        record.distance = e;
        if (e == 0.0f)
            move_toward(index, i, ACTIVATE);
        else if (!b.fits(e))
            settle(index, i);
        k = index;
    }
    b.cursor = k;
}

} // namespace vko

/*
 * Tests the record packing and the band array on their own, without units or a manager. The first
 * tests cover packing, refusals and the approximate root. The Bands fixture then fills bands 2 to
 * 12 with records whose tag starts with their band's number, so that after a scan, move or removal
 * the tag can be compared with the band the record's index falls in.
 */
#include "scene/massunit.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <cmath>
#include <map>
#include <random>
#include <string>

namespace vko {
namespace {

struct FailureCase {
    const char *what;
    Vector3 position;
    GQuat rotation;
    const char *expression; // null: accepted
    const char *text;
};

std::string failure_of(const FailureCase &c)
{
    // An accepted record gives an empty string, which the caller compares with the cases that have
    // no expression.
    try {
        MassUnit record(c.position, c.rotation);
    } catch (const std::exception &error) {
        return error.what();
    }
    return {};
}

TEST(MassUnitRecord, PackingKeepsTheThreeSmallestComponentsOfEitherSign)
{
    const uint32_t identity = MassUnit::pack_rotation(GQuat(0, 0, 0, 1));
    EXPECT_EQ(identity & 3u, 3u);
    // A zero component packs as 0.75 * 2/3 * 1024 = 512, and 512 reads back as exactly 0, which
    // the equality checks below rely on.
    for (uint32_t field = 0; field < 3; ++field)
        EXPECT_EQ((identity >> (2 + 10 * field)) & 1023u, 512u) << field;
    const GQuat back = MassUnit::unpack_rotation(identity);
    EXPECT_EQ(back.x, 0.0f);
    EXPECT_EQ(back.y, 0.0f);
    EXPECT_EQ(back.z, 0.0f);
    EXPECT_EQ(back.w, 1.0f);

    const float h = std::sqrt(0.5f);
    struct Case {
        GQuat q;
        uint32_t dropped;
    };
    const Case cases[] = {
        {{h, 0, 0, h}, 0},      // |x| = |w|: the earlier one goes
        {{0, -h, 0, h}, 1},     // |y| = |w|
        {{0.1f, 0.2f, -0.9f, 0.3f}, 2},
        {{0.5f, 0.5f, 0.5f, -0.5f}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.q.x << ' ' << c.q.y << ' ' << c.q.z << ' ' << c.q.w);
        const uint32_t packed = MassUnit::pack_rotation(c.q);
        EXPECT_EQ(packed & 3u, c.dropped);
        // The negated quaternion is the same rotation, so it has to give the same word, ties
        // included.
        EXPECT_EQ(MassUnit::pack_rotation(GQuat(-c.q.x, -c.q.y, -c.q.z, -c.q.w)), packed);
    }
}

TEST(MassUnitRecord, RandomUnitRotationsReadBackWithinAHundredthOfARadian)
{
    std::mt19937 random(76);
    std::normal_distribution<float> normal;
    double worst = 0.0;
    for (int i = 0; i < 20000; ++i) {
        // Four normal draws divided by their length are spread evenly over all rotations, so no
        // orientation is favoured.
        float c[4] = {normal(random), normal(random), normal(random), normal(random)};
        const float length = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2] + c[3] * c[3]);
        const GQuat q(c[0] / length, c[1] / length, c[2] / length, c[3] / length);
        const GQuat back = MassUnit::unpack_rotation(MassUnit::pack_rotation(q));
        const double dot = double(q.x) * back.x + double(q.y) * back.y + double(q.z) * back.z + double(q.w) * back.w;
        // The angle between two rotations is twice the arc cosine of the absolute dot product. The
        // absolute value is needed because packing may hand back the negated quaternion, and the
        // minimum keeps a product rounded above 1 inside the domain of acos.
        worst = std::max(worst, 2.0 * std::acos(std::min(1.0, std::fabs(dot))));
    }
    EXPECT_LT(worst, 0.01);
}

TEST(MassUnitRecord, APositionOfTenBillionOrAFarFromUnitRotationIsRefused)
{
    const GQuat unit_rotation(0, 0, 0, 1);
    // The rotations are far enough from unit length for one field to overflow: 2.0 gives 2.75 *
    // 2/3 * 1024 = 1877, above 1023. In the last case w is dropped and negative, so z is flipped
    // to -0.9 and gives about -102. The expression names the field, not the component.
    const FailureCase cases[] = {
        {"x at the limit", {1e10f, 0, 0}, unit_rotation, "_pos.norminf() < 1e+10", "[MassUnit] Pos too big"},
        {"z below minus the limit", {0, 0, -2e10f}, unit_rotation, "_pos.norminf() < 1e+10", "[MassUnit] Pos too big"},
        {"not a number", {0, NAN, 0}, unit_rotation, "_pos.norminf() < 1e+10", "[MassUnit] Pos too big"},
        {"just inside", {9.9e9f, -9.9e9f, 9.9e9f}, unit_rotation, nullptr, nullptr},
        {"first kept too large", {0, 0, 0}, {2.0f, 0, 0, 2.1f}, "q1 < (1 << 10)", ""},
        {"second kept too small", {0, 0, 0}, {0, -2.0f, 0, 2.1f}, "q2 < (1 << 10)", ""},
        {"third kept too small", {0, 0, 0}, {0, 0, 0.9f, -1.0f}, "q3 < (1 << 10)", ""},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string failure = failure_of(c);
        if (c.expression == nullptr) {
            EXPECT_EQ(failure, "");
            continue;
        }
        // The message must begin with the source name, not merely contain it.
        EXPECT_EQ(failure.rfind("massunitmanager:", 0), 0u) << failure;
        EXPECT_NE(failure.find(std::string(c.expression) + " " + c.text), std::string::npos) << failure;
    }
}

// The hash of 10^6 results, from tests/tools/sqrt_approx_reference.py.
constexpr uint64_t NUMPY_REFERENCE = 0x68132667B127F4F3ULL;

TEST(MassUnitRecord, SqrtApproxIsExactForEvenPowersAndMatchesTheBitPatternReference)
{
    EXPECT_EQ(sqrt_approx(4.0f), 2.0f);
    EXPECT_EQ(sqrt_approx(16.0f), 4.0f);
    EXPECT_EQ(sqrt_approx(2.0f), 1.5f);
    EXPECT_EQ(sqrt_approx(1.0f), 1.0f);
    uint64_t h = 0xCBF29CE484222325ULL;
    // The inputs run over bit patterns, from the smallest subnormal up to 2138997862, still below
    // the pattern of infinity at 2139095040. Values below 1 are thus covered as well, although the
    // result there is no root.
    for (uint32_t i = 0; i < 1000000; ++i) {
        const uint32_t word = std::bit_cast<uint32_t>(sqrt_approx(std::bit_cast<float>(1 + i * 2139u)));
        // Feeds the bytes in by shifting, lowest first, so the hash does not depend on the byte
        // order of the machine.
        for (int shift = 0; shift < 32; shift += 8) {
            h ^= (word >> shift) & 0xFFu;
            h *= 0x100000001B3ULL;
        }
    }
    EXPECT_EQ(h, NUMPY_REFERENCE);
}

// Records at the middle of bands 2 to 12, `per_band` each, tagged with
// their band; the viewer stands at the origin.
class Bands : public ::testing::Test {
protected:
    // Indexed by band number; the first two entries only fill the places of the spare and
    // activation bands.
    static constexpr float MIDDLES[] = {0, 0, 100, 350, 750, 1500, 3000, 6000, 12000, 24000, 48000, 96000, 200000};

    void fill(int per_band)
    {
        for (int band = MassUnitBands::NEAREST; band <= MassUnitBands::FARTHEST; ++band)
            for (int i = 0; i < per_band; ++i) {
                // The small z offset keeps the records of a band apart without taking them out of
                // it.
                MassUnit record({0, MIDDLES[band], float(i)}, GQuat(0, 0, 0, 1));
                record.type = idstring(std::to_string(band) + ":" + std::to_string(i));
                // Set beforehand, so that add_far settles the record in its band at once instead
                // of leaving it in the farthest.
                record.distance = MIDDLES[band] * MIDDLES[band];
                bands.add_far(record);
            }
    }
    int band_of(int32_t index) const
    {
        for (int b = 0; b < MassUnitBands::BAND_COUNT; ++b)
            if (index >= bands.band(b).first && index < bands.band(b).end)
                return b;
        return -1;
    }
    // The conversion stops at the colon, so "12:3" gives 12.
    int tagged_band(const MassUnit &record) const { return std::stoi(record.type.s()); }
    // Records examined per band by one scan; every record has radius 1.
    std::map<int, int> scan(const std::vector<Vector3> &viewers, bool refresh = false)
    {
        std::map<int, int> examined;
        bands.scan(viewers, last_viewer, refresh, [&](const MassUnit &record) {
            // The scan passes a reference into the array itself, so its distance from the first
            // record is the index.
            ++examined[band_of(int32_t(&record - &bands[0]))];
            return 1.0f;
        });
        return examined;
    }

    MassUnitBands bands;
    Vector3 last_viewer;
};

TEST_F(Bands, EachBandIsExaminedInProportionToTheViewersStepPlusTen)
{
    struct Case {
        const char *what;
        float step;
        bool refresh;
        int examined[11]; // bands 2 to 12, of 30 records each
    };
    // Worked for the 2000 cm step: band 9 lies beyond a band 8000 wide, so 30 * 0.25 + 10 = 17.5
    // and 17 are examined; band 12 lies beyond one 64000 wide and gets 10. One centimetre more
    // passes the jump limit and takes everything.
    const Case cases[] = {
        {"standing still", 0.0f, false, {30, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}},
        {"a 20 m step", 2000.0f, false, {30, 30, 30, 30, 30, 30, 25, 17, 13, 11, 10}},
        {"a jump of 2001 cm", 2001.0f, false, {30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}},
        {"a refresh", 0.0f, true, {30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bands.clear();
        fill(30);
        // Placed so that the first viewer's step has exactly the length of the case.
        last_viewer = Vector3(-c.step, 0, 0);
        // A second viewer at the origin keeps every record where it is.
        const std::map<int, int> examined = scan({{0, 0, 0}, {0, 0, 0}}, c.refresh);
        for (int band = MassUnitBands::NEAREST; band <= MassUnitBands::FARTHEST; ++band)
            EXPECT_EQ(examined.at(band), c.examined[band - MassUnitBands::NEAREST]) << band;
        for (int32_t i = 0; i < bands.size(); ++i)
            EXPECT_EQ(band_of(i), tagged_band(bands[i])) << i;
    }
}

TEST_F(Bands, AStillViewerComesRoundEveryRecordOfABand)
{
    fill(30);
    std::map<std::string, int> seen;
    // Ten records a frame for three frames make 30, so each is seen exactly once only if the
    // cursor carries on between frames.
    for (int frame = 0; frame < 3; ++frame)
        bands.scan({{0, 0, 0}}, last_viewer, false, [&](const MassUnit &record) {
            ++seen[record.type.s()];
            return 1.0f;
        });
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(seen["12:" + std::to_string(i)], 1) << i;
}

TEST_F(Bands, ARecordInsideItsRadiusGoesToBandOneFromAnyBand)
{
    for (int band = MassUnitBands::NEAREST; band <= MassUnitBands::FARTHEST; ++band) {
        SCOPED_TRACE(band);
        bands.clear();
        fill(2);
        const Vector3 near(0, MIDDLES[band], -10.0f); // 10 cm from the band's first record
        bands.scan({near}, last_viewer, true, [](const MassUnit &record) {
            // Only the first record of a band has the wide radius. The first records of the other
            // bands have it too, but lie at least 250 cm from this viewer.
            return record.position.z == 0.0f ? 50.0f * 50.0f : 1.0f;
        });
        ASSERT_EQ(bands.band(MassUnitBands::ACTIVATE).size(), 1);
        const MassUnit &activated = bands[bands.band(MassUnitBands::ACTIVATE).first];
        EXPECT_EQ(activated.type.s(), std::to_string(band) + ":0");
        EXPECT_EQ(activated.distance, 0.0f);
    }
}

TEST_F(Bands, RemovingFromTheMiddleOfABandLeavesEveryOtherRecordInItsBand)
{
    fill(3);
    const int32_t size = bands.size();
    const int32_t middle = bands.band(3).first + 1;
    const idstring removed = bands[middle].type;
    bands.remove(3, middle);
    ASSERT_EQ(bands.size(), size - 1);
    EXPECT_EQ(bands.band(3).size(), 2);
    // The farthest band must still end with the array, or later appends would land outside it.
    EXPECT_EQ(bands.band(12).end, size - 1);
    for (int32_t i = 0; i < bands.size(); ++i) {
        EXPECT_FALSE(bands[i].type == removed);
        EXPECT_EQ(band_of(i), tagged_band(bands[i])) << bands[i].type.s();
    }
}

TEST_F(Bands, ANewRecordWaitsInTheFarthestBandUntilScanned)
{
    fill(1);
    MassUnit fresh({0, 100, 0}, GQuat(0, 0, 0, 1));
    fresh.type = idstring("2:fresh");
    bands.add_far(fresh);
    const int32_t last = bands.size() - 1;
    EXPECT_EQ(band_of(last), MassUnitBands::FARTHEST);
    EXPECT_EQ(bands[last].distance, 1e12f);
    // The refresh examines every record, so the new one, 100 cm from the viewer, must end up in
    // band 2, as its tag says.
    scan({{0, 0, 0}}, true);
    for (int32_t i = 0; i < bands.size(); ++i)
        EXPECT_EQ(band_of(i), tagged_band(bands[i])) << bands[i].type.s();
}

TEST_F(Bands, AViewerThatIsNotANumberLeavesEveryRecordInTheBands)
{
    fill(3);
    const int32_t size = bands.size();
    scan({{NAN, 0, 0}}, true);
    // The first scan left last_viewer not a number, so this step has no usable length and the
    // bands are taken whole.
    scan({{0, NAN, 0}}, false);
    ASSERT_EQ(bands.size(), size);
    EXPECT_EQ(bands.band(MassUnitBands::ACTIVATE).size(), 0);
    EXPECT_EQ(bands.band(MassUnitBands::FARTHEST).end, size);
}

TEST_F(Bands, SpareRecordsAndTheirMovesStayInsideTheBands)
{
    fill(2);
    bands.add_spare(MassUnit({0, 0, 0}, GQuat(0, 0, 0, 1)));
    EXPECT_EQ(bands.band(MassUnitBands::SPARE).size(), 1);
    // The spare band starts the array, so its only record is at 0. The way to band 5 leads through
    // the empty activation band.
    const int32_t moved = bands.move_toward(0, MassUnitBands::SPARE, 5);
    EXPECT_EQ(band_of(moved), 5);
    EXPECT_EQ(bands.band(MassUnitBands::SPARE).size(), 0);
    struct Refusal {
        const char *what;
        std::function<void()> call;
        const char *expression;
    };
    // After the move above, index 0 belongs to band 2, so it is foreign to bands 12 and 7. The
    // checks come before any border changes, so a refused call leaves the bands fit for the next
    // case.
    const Refusal refusals[] = {
        {"move from the wrong band", [&] { bands.move_toward(0, 12, 2); }, "unit >= from.begin() && unit < from.end()"},
        {"settle in the wrong band", [&] { bands.settle(0, 7); }, "unit >= from.begin() && unit < from.end()"},
        {"remove past the end", [&] { bands.remove(12, bands.size()); }, "unit >= b.begin() && unit < b.end()"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        try {
            r.call();
            ADD_FAILURE() << "accepted";
        } catch (const std::exception &error) {
            EXPECT_NE(std::string(error.what()).find(r.expression), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace vko

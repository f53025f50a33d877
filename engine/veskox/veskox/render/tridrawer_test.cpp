/*
 * Checks the triangle drawer at two levels. Shape tests draw into atoms built on the stack with
 * default settings and read the vertices back through game(), so they need no drawer. Batch tests
 * go through atom_for and update, and follow one batch from being drawn to released, free and
 * reused. Most cases commit straight through. The last test turns on deferred rendering, where the
 * render copies and the version move only at the freezer's flush.
 */
#include "veskox/render/tridrawer.h"

#include "tests/support/fakefont.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

namespace {

using vko::TriDrawer;
using vko::TriDrawerAtom;
using vko::TriDrawSettings;
using vko::Vector3;

constexpr uint32_t RED = 0xFFFF0000;
const Vector3 ORIGIN(0, 0, 0), X(1, 0, 0), Y(0, 1, 0), Z(0, 0, 1);

// Catches what derives from std::exception and hands back its message, so a test can search it for
// the expected part. Anything else thrown passes through to the test.
std::string error_of(const std::function<void()> &call)
{
    try {
        call();
    } catch (const std::exception &error) {
        return error.what();
    }
    return "";
}

// The half extents make a box of 2 by 4 by 6 with the other members at their defaults. The tests
// look only at its 36 vertices and their colour, not at where they lie.
vko::OOBB unit_box()
{
    vko::OOBB box;
    box.half_extents = Vector3(1, 2, 3);
    return box;
}

// Each shape's triangle list, counted from the batch it drew into.
TEST(TriDrawer, ShapesAddTheirVertexCounts)
{
    vko::testing::FakeFont font;
    // The counts follow from the triangles: a box is 6 faces x 2 triangles x 3 = 36, a convex of n
    // points (n - 2) x 3, a sphere 24 x 4^level, a cylinder 12 per segment, a torus 6 x 4 x 5 =
    // 120. The text has four bytes but three code points, as the second takes two bytes, and the
    // newline gets its quad of 6 like the others.
    struct Case {
        const char *name;
        std::function<void(TriDrawerAtom &)> draw;
        size_t vertices;
    } cases[] = {
        {"box", [](TriDrawerAtom &a) { a.box(unit_box(), RED); }, 36},
        {"line", [](TriDrawerAtom &a) { a.line(ORIGIN, X, 0.1f, Z, RED); }, 6},
        {"disc of 7", [](TriDrawerAtom &a) { a.disc(ORIGIN, 1, 7, RED, Z); }, 21},
        {"disc of -3 draws nothing", [](TriDrawerAtom &a) { a.disc(ORIGIN, 1, -3, RED, Z); }, 0},
        {"circle of 5", [](TriDrawerAtom &a) { a.circle(ORIGIN, 1, 0.2f, 5, RED, Z); }, 30},
        {"triangle", [](TriDrawerAtom &a) { a.triangle(ORIGIN, X, Y, RED); }, 3},
        {"quad", [](TriDrawerAtom &a) { a.quad(ORIGIN, X, X + Y, Y, RED); }, 6},
        {"convex of 5", [](TriDrawerAtom &a) { a.convex({ORIGIN, X, X + Y, Y, Y * 0.5f}, RED); }, 9},
        {"convex of 2 draws nothing", [](TriDrawerAtom &a) { a.convex({ORIGIN, X}, RED); }, 0},
        {"sphere level 0", [](TriDrawerAtom &a) { a.sphere(ORIGIN, 1, RED, 0); }, 24},
        {"sphere level 2", [](TriDrawerAtom &a) { a.sphere(ORIGIN, 1, RED, 2); }, 24 * 16},
        {"half sphere level 3", [](TriDrawerAtom &a) { a.half_sphere(ORIGIN, 1, Z, RED, 3); }, 24 * 64},
        {"tetrahedron", [](TriDrawerAtom &a) { a.tetrahedron(ORIGIN, X, Y, Z, RED); }, 12},
        {"pyramid", [](TriDrawerAtom &a) { a.pyramid(Z, ORIGIN, X, X + Y, Y, RED); }, 18},
        {"cylinder of 6", [](TriDrawerAtom &a) { a.cylinder(ORIGIN, Z, 1, RED, 6); }, 72},
        {"cone of 6", [](TriDrawerAtom &a) { a.cone(Z, ORIGIN, 1, RED, 6); }, 36},
        {"torus of 4 by 5", [](TriDrawerAtom &a) { a.torus(ORIGIN, 2, 0.5f, RED, Z, 4, 5); }, 120},
        {"text of three code points",
         [&](TriDrawerAtom &a) { a.text(ORIGIN, X, Y, 1, font, "a\xC3\xA9\n", RED); }, 18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new atom for each case, so both the vertex count and the version start from zero.
        TriDrawerAtom atom(TriDrawSettings{}, 0);
        c.draw(atom);
        const auto &vertices = atom.game().vertices;
        ASSERT_EQ(vertices.size(), c.vertices);
        for (const vko::TriVertex &v : vertices)
            EXPECT_EQ(v.color, RED);
        // Holds for the two cases that draw nothing as well: a shape without vertices still
        // commits once.
        EXPECT_EQ(atom.version(), 1u) << "one commit per shape";
    }
}

TEST(TriDrawer, ShapesPlaceTheirVertices)
{
    TriDrawerAtom atom(TriDrawSettings{}, 0);
    atom.disc(Vector3(1, 2, 3), 2, 8, RED, Z);
    for (const vko::TriVertex &v : atom.game().vertices) {
        // The middle corners of the fan are skipped by exact comparison; what remains has to lie
        // on the rim.
        if (v.position == Vector3(1, 2, 3))
            continue;
        EXPECT_NEAR((v.position - Vector3(1, 2, 3)).length(), 2.0f, 1e-5f);
        EXPECT_FLOAT_EQ(v.position.z, 3.0f) << "in the plane normal to z";
    }

    TriDrawerAtom half(TriDrawSettings{}, 0);
    half.half_sphere(ORIGIN, 3, Z, RED, 2);
    for (const vko::TriVertex &v : half.game().vertices) {
        EXPECT_LE(v.position.z, 1e-5f) << "the half towards the direction lies flat";
        // Only an upper bound, since vertices flattened onto the plane end up inside the radius.
        EXPECT_LE(v.position.length(), 3.0f + 1e-4f);
    }

    TriDrawerAtom line(TriDrawSettings{}, 0);
    line.line(ORIGIN, X, 0.5f, Z, RED);
    // Vertices 0 and 2 are opposite corners of the line's quad, so together they show both ends
    // and both signs of the width offset.
    const auto &l = line.game().vertices;
    EXPECT_EQ(l[0].position, Vector3(0, -0.25f, 0)) << "from - o, o = normalise(n x d) x width / 2 = y / 4";
    EXPECT_EQ(l[2].position, Vector3(1, 0.25f, 0));
}

TEST(TriDrawer, SphereMeshesSubdivideTheOctahedron)
{
    TriDrawerAtom atom(TriDrawSettings{}, 0);
    atom.sphere(ORIGIN, 1, RED, 0);
    const auto &first = atom.game().vertices;
    // These three corners are the first of the octahedron's eight faces; 8 x 3 gives the 24
    // vertices of level 0.
    EXPECT_EQ(first[0].position, Vector3(0, 0, -1));
    EXPECT_EQ(first[1].position, Vector3(-1, 0, 0));
    EXPECT_EQ(first[2].position, Vector3(0, -1, 0));
    TriDrawerAtom fine(TriDrawSettings{}, 0);
    fine.sphere(Vector3(5, 0, 0), 2, RED, 4);
    ASSERT_EQ(fine.game().vertices.size(), 24u * 256);
    // Midpoints are pushed out to the sphere as well, so at the finest level the vertices still
    // all keep the radius, here around a centre off the origin.
    for (const vko::TriVertex &v : fine.game().vertices)
        EXPECT_NEAR((v.position - Vector3(5, 0, 0)).length(), 2.0f, 1e-4f);
    TriDrawerAtom once(TriDrawSettings{}, 0);
    once.sphere(ORIGIN, 1, RED, 1);
    const auto &level1 = once.game().vertices;
    // The middle of an edge is the normalised sum of its ends: (-1, 0, -1) becomes about (-0.707,
    // 0, -0.707).
    const Vector3 ab = (Vector3(0, 0, -1) + Vector3(-1, 0, 0)).normalized();
    EXPECT_EQ(level1[0].position, Vector3(0, 0, -1)) << "(A, AB, AC) first";
    EXPECT_EQ(level1[1].position, ab);
}

TEST(TriDrawer, TextCutsGlyphsFromTheFontTexture)
{
    vko::testing::FakeFont font;
    font.line = 20;
    // With a line of 20 and a text height of 2 the scale is 0.1. The glyph is 8 wide and 10 high,
    // advances by 12, is offset by (1, 2) and sits at (16, 32) in the texture. Its right edge is
    // therefore (1 + 8) x 0.1 = 0.9 and its bottom (2 + 10) x 0.1 = 1.2, both added to the origin
    // (1, 1).
    font.glyphs['A'] = vko::Glyph{0, 8, 10, 12, 1, 2, 16, 32};
    TriDrawerAtom atom(TriDrawSettings{}, 0);
    atom.text(Vector3(1, 1, 0), X, Y, 2, font, "AA", RED);
    const auto &v = atom.game().vertices;
    ASSERT_EQ(v.size(), 12u);
    // scale 0.1: left 0.1, right 0.9, top 0.2, bottom 1.2; the second glyph 1.2 further
    EXPECT_NEAR(v[0].position.x, 1.1f, 1e-6f);
    EXPECT_NEAR(v[0].position.y, 1.2f, 1e-6f);
    EXPECT_NEAR(v[2].position.x, 1.9f, 1e-6f);
    EXPECT_NEAR(v[2].position.y, 2.2f, 1e-6f);
    // Six vertices per glyph, so this is the second glyph's first corner: 1 + 1.2 + 0.1.
    EXPECT_NEAR(v[6].position.x, 2.3f, 1e-6f);
    EXPECT_FLOAT_EQ(v[0].u, 16.0f / 256);
    EXPECT_FLOAT_EQ(v[0].v, 32.0f / 128);
    EXPECT_FLOAT_EQ(v[2].u, 24.0f / 256);
    // The lower corner in the texture is 32 + 10 = 42 of 128 rows.
    EXPECT_FLOAT_EQ(v[2].v, 42.0f / 128);
}

TEST(TriDrawer, BadShapesRaiseAndAddNothing)
{
    vko::testing::FakeFont merged(10, 10, 2);
    vko::testing::FakeFont font;
    // The limit itself is refused: 65499 + 36 = 65535 is not below VERTEX_LIMIT. The torus asks
    // for 60,000,000,000 vertices, more than 32 bits can count. In the malformed text two good
    // letters come first, and their quads must not stay behind either.
    struct Case {
        const char *name;
        size_t already;
        std::function<void(TriDrawerAtom &)> draw;
        const char *text;
    } cases[] = {
        {"sphere level 5", 0, [](TriDrawerAtom &a) { a.sphere(ORIGIN, 1, RED, 5); }, "Not more than 4 subdivisions."},
        {"sphere level -1", 0, [](TriDrawerAtom &a) { a.sphere(ORIGIN, 1, RED, -1); }, "subdivisions"},
        {"two textures", 0, [&](TriDrawerAtom &a) { a.text(ORIGIN, X, Y, 1, merged, "x", RED); },
         "Does not support multitextured fonts"},
        {"malformed text", 0, [&](TriDrawerAtom &a) { a.text(ORIGIN, X, Y, 1, font, "ab\xFF", RED); }, "utf-8"},
        {"a box past the limit", 65499, [](TriDrawerAtom &a) { a.box(unit_box(), RED); }, "Too many vertrices"},
        {"a torus of 6 x 100000 x 100000", 0, [](TriDrawerAtom &a) { a.torus(ORIGIN, 1, 1, RED, Z, 100000, 100000); },
         "Too many vertrices"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TriDrawerAtom atom(TriDrawSettings{}, 0);
        // A convex of n + 2 points makes n triangles, so this fills the batch to exactly the
        // wanted count, which has to be a multiple of 3.
        if (c.already != 0)
            atom.convex(std::vector<Vector3>(c.already / 3 + 2, ORIGIN), RED);
        ASSERT_EQ(atom.game().vertices.size(), c.already);
        EXPECT_NE(error_of([&] { c.draw(atom); }).find(c.text), std::string::npos);
        EXPECT_EQ(atom.game().vertices.size(), c.already);
        // Adding a vertex outside a shape raises. Had the failed shape left _drawing above zero,
        // this call would be accepted instead. The source name and line in the message are part of
        // what is matched.
        EXPECT_NE(error_of([&] { atom.add_vertex({}); }).find("tridrawer:135 _drawing > 0"), std::string::npos)
            << "the shape left its nesting count as it was";
    }
    TriDrawerAtom full(TriDrawSettings{}, 0);
    // 65496 + 36 = 65532 fits, while three more would make 65535 and reach the limit.
    full.convex(std::vector<Vector3>(65496 / 3 + 2, ORIGIN), RED);
    full.box(unit_box(), RED);
    EXPECT_EQ(full.game().vertices.size(), 65532u) << "below the limit still fits";
    EXPECT_NE(error_of([&] { full.triangle(ORIGIN, X, Y, RED); }).find("Too many vertrices"), std::string::npos);
}

TEST(TriDrawer, BatchesServeLifetimesFromHalfToTwice)
{
    struct Case {
        // The held batch has a lifetime of 1, and both bounds are inclusive: asking for 2.0 allows
        // 1.0 to 4.0 and asking for 0.5 allows 0.25 to 1.0. Asking for 2.5 needs at least 1.25,
        // and 0.4 at most 0.8, so those get another batch.
        float asked;
        bool shared;
    } cases[] = {{1.9f, true}, {2.0f, true}, {0.5f, true}, {2.5f, false}, {0.4f, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        // A drawer of its own for each case, so no batch made for an earlier one can match.
        TriDrawer drawer;
        TriDrawerAtom *first = drawer.atom_for(TriDrawSettings{}, 3, 1.0f);
        EXPECT_EQ(drawer.atom_for(TriDrawSettings{}, 3, c.asked) == first, c.shared);
    }
    TriDrawer drawer;
    TriDrawerAtom *first = drawer.atom_for(TriDrawSettings{}, 3, 1.0f);
    TriDrawSettings screen;
    screen.screen_space = 1;
    EXPECT_NE(drawer.atom_for(screen, 3, 1.0f), first) << "other settings";
    // Back to the default, so that the rasterizer value is the only difference left.
    screen.screen_space = 0;
    screen.rasterizer[3] = 1;
    EXPECT_NE(drawer.atom_for(screen, 3, 1.0f), first) << "other rasterizer values";
    first->convex(std::vector<Vector3>(65532 / 3 + 2, ORIGIN), RED);
    EXPECT_EQ(drawer.atom_for(TriDrawSettings{}, 2, 1.0f), first) << "65532 + 2 stays below the limit";
    EXPECT_NE(drawer.atom_for(TriDrawSettings{}, 3, 1.0f), first) << "65532 + 3 would reach it";
}

TEST(TriDrawer, BatchesAgeAreReleasedAndRecycled)
{
    TriDrawer drawer;
    TriDrawerAtom *zero = drawer.atom_for(TriDrawSettings{}, 3, 0.0f);
    // Not shared with the first batch, because 0 is less than half of 1.
    TriDrawerAtom *long_lived = drawer.atom_for(TriDrawSettings{}, 3, 1.0f);
    zero->triangle(ORIGIN, X, Y, RED);
    drawer.update(0.0f);
    EXPECT_EQ(drawer.drawn().size(), 2u) << "a lifetime of exactly 0 is drawn once more";
    // Takes the first batch to -0.25 and so out of the drawn list, the other to 0.75.
    drawer.update(0.25f);
    ASSERT_EQ(drawer.drawn().size(), 1u);
    EXPECT_EQ(drawer.drawn()[0], long_lived);
    EXPECT_FALSE(zero->drawn());
    EXPECT_EQ(drawer.released_count(), 1u);
    EXPECT_EQ(drawer.free_count(), 0u) << "released batches wait an update";
    // The batch released by the update before moves on to the free list; the long-lived one still
    // has 0.5 left.
    drawer.update(0.25f);
    EXPECT_EQ(drawer.free_count(), 1u);
    TriDrawSettings textured;
    textured.reserved = 7;
    // The drawn batch differs in settings and lifetime, so the request has to fall through to the
    // free list.
    TriDrawerAtom *again = drawer.atom_for(textured, 3, 4.0f);
    EXPECT_EQ(again, zero) << "the free batch is reused";
    EXPECT_TRUE(again->game().vertices.empty());
    EXPECT_EQ(again->game().settings, textured);
    EXPECT_EQ(again->lifetime(), 4.0f);
    EXPECT_EQ(drawer.batch_count(), 2u);
}

TEST(TriDrawer, LifetimeZeroDrawingEveryFrameKeepsItsBatches)
{
    TriDrawer drawer;
    for (int frame = 0; frame < 10000; ++frame) {
        // Ageing comes before drawing: the previous frame's batch falls below 0 and is released,
        // then the four boxes share one batch, since 0 lies between half and twice 0. A released
        // batch is back on the free list an update later, so a few batches rotate however many
        // frames pass.
        drawer.update(1.0f / 60);
        for (int shape = 0; shape < 4; ++shape)
            drawer.atom_for(TriDrawSettings{}, 36, 0.0f)->box(unit_box(), RED);
    }
    EXPECT_LE(drawer.batch_count(), 3u);
    EXPECT_EQ(drawer.drawn().size(), 1u);
    EXPECT_EQ(drawer.drawn()[0]->game().vertices.size(), 4u * 36);
}

TEST(TriDrawer, TheAgeingSwitchReachesDrawnBatches)
{
    TriDrawer drawer;
    TriDrawerAtom *atom = drawer.atom_for(TriDrawSettings{}, 3, 1.0f);
    drawer.set_enabled(false);
    EXPECT_FALSE(atom->enabled());
    atom->triangle(ORIGIN, X, Y, RED);
    EXPECT_TRUE(atom->game().vertices.empty()) << "a disabled batch drops its vertices";
    EXPECT_EQ(atom->version(), 1u) << "and still commits";
    // Set behind the drawer's back, to tell a repeated switch that copies from one that does not.
    atom->set_enabled(true);
    drawer.set_enabled(false);
    EXPECT_TRUE(atom->enabled()) << "switching off twice copies nothing the second time";
    // A lifetime of 10 accepts no batch below 5, which forces a new one.
    EXPECT_FALSE(drawer.atom_for(TriDrawSettings{}, 3, 10.0f)->enabled()) << "new batches take the switch";
    drawer.set_enabled(true);
    EXPECT_TRUE(atom->enabled());
}

TEST(TriDrawer, RenderingHandsTheVerticesToTheDevice)
{
    TriDrawerAtom atom(TriDrawSettings{}, 0);
    atom.quad(ORIGIN, X, X + Y, Y, RED);
    atom.triangle(ORIGIN, X, Y, RED);
    // Fills in the atom's record, so it has to come before the reads below; 6 + 3 vertices make
    // three triangles.
    atom.render(nullptr);
    EXPECT_EQ(atom.render_atom().primitive_count, 3u);
    EXPECT_EQ(atom.render_atom().primitive_kind, 3u);
    EXPECT_EQ(atom.render_atom().name, vko::idstring("TriDrawerAtom"));
    std::vector<vko::ChannelDescriptor> channels;
    uint32_t count = 0;
    atom.declaration(channels, count);
    EXPECT_EQ(count, 9u);
    EXPECT_EQ(channels.size(), 3u);
    // The channels must cover all 24 bytes of a vertex, as the vertices go out in their own
    // layout.
    EXPECT_EQ(vko::vertex_size(channels), sizeof(vko::TriVertex));
    std::vector<vko::TriVertex> out(count);
    atom.fill(out.data(), 0, count);
    // The quad takes vertices 0 to 5, so 7 and 8 are the second and third corners of the triangle.
    EXPECT_EQ(out[7].position, X);
    EXPECT_EQ(out[8].color, RED);
}

} // namespace

namespace {

// Deferred, the render side reads copies that only the freezer's flush
// refreshes: the drawer's list and each batch's vertices, whose sync makes
// the device refill them.
TEST(TriDrawer, DeferredRenderingSeesBatchesAfterTheFlush)
{
    // Declared ahead of the drawer, so both are in place when it is built and are destroyed after
    // it.
    vko::RenderingEnvironment environment(true);
    vko::RenderStateFreezer freezer(true);
    TriDrawer drawer;
    TriDrawerAtom *atom = drawer.atom_for(TriDrawSettings{}, 3, 1.0f);
    atom->triangle(ORIGIN, X, Y, RED);
    // The base has to be named, because the drawer's own render(device) hides the one that returns
    // the render copy.
    EXPECT_TRUE(drawer.InterfaceHelper<vko::TriDrawerList>::render().atoms.empty());
    EXPECT_TRUE(atom->render_copy().vertices.empty());
    EXPECT_EQ(atom->version(), 0u) << "the version waits for the sync";
    freezer.flush(false);
    ASSERT_EQ(drawer.InterfaceHelper<vko::TriDrawerList>::render().atoms.size(), 1u);
    EXPECT_EQ(atom->render_copy().vertices.size(), 3u);
    EXPECT_EQ(atom->version(), 1u);
    // Overruns the lifetime of 1, so the game list drops the batch at once while the render copy
    // keeps it until the next flush.
    drawer.update(2.0f);
    EXPECT_EQ(drawer.InterfaceHelper<vko::TriDrawerList>::render().atoms.size(), 1u);
    freezer.flush(false);
    EXPECT_TRUE(drawer.InterfaceHelper<vko::TriDrawerList>::render().atoms.empty()) << "released at the flush";
}

} // namespace

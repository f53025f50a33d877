// Brushes: their defaults and state, how they pick the batch they draw
// into, fonts, and the shapes scripts draw with them.

#include "render/brush.h"

#include "render/draw.h"

#include "tests/support/fakefont.h"
#include "tests/support/mathscripts.h"
#include "veskox/fonts/fontcache.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using vko::Brush;
using vko::TriDrawer;
using vko::Vector3;

// Checks brushes at two levels. The plain tests build a brush on a local TriDrawer and compare its
// colour, draw state and the address of the batch that atom() answers. The script tests run Lua
// against the process's Draw service, then read the vertices and batches in that service's drawer.
// Batches outlive the shape that made them, so tests that count vertices or compare batches first
// age old ones out with update() or give a brush a draw state of its own.
constexpr uint32_t WHITE = 0xFFFFFFFF;

TEST(Brush, StartsOpaqueWithTheOpacityBlendAndClampsColours)
{
    TriDrawer drawer;
    Brush brush(drawer, WHITE, false);
    const vko::TriDrawSettings &state = brush.draw_state();
    EXPECT_EQ(state.rasterizer[0], 1);
    EXPECT_EQ(state.rasterizer[1], 4);
    EXPECT_EQ(state.rasterizer[2], 5);
    EXPECT_EQ(state.rasterizer[3], 0);
    EXPECT_EQ(state.render_template, vko::idstring());
    EXPECT_EQ(brush.persistence(), 0.0f);
    // 2 clamps to 1 and gives FF, -1 clamps to 0 and gives 00, and 0.5 * 255 = 127.5 truncates to
    // 127, which is 7F; rounding would give 80.
    brush.set_color(2, -1, 0.5f, 1);
    EXPECT_EQ(brush.color(), 0xFFFF007Fu);

    struct Case {
        const char *mode;
        int32_t words[4];
    } cases[] = {
        {"add", {1, 1, 1, 0}},         {"opacity_add", {1, 4, 1, 0}}, {"solid", {2, 1, 0, 9}},
        {"unknown", {1, 4, 5, 9}},     {"opacity", {1, 4, 5, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        Brush b(drawer, WHITE, false);
        // The 9 is a marker in the fourth word. It shows which modes write that word: "solid" sets
        // the first three and leaves the 9, and an unknown name leaves all four words as they
        // were.
        const_cast<vko::TriDrawSettings &>(b.draw_state()).rasterizer[3] = 9;
        b.set_blend_mode(c.mode);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(b.draw_state().rasterizer[i], c.words[i]) << i;
    }
}

TEST(Brush, ReusesItsBatchWhilePersistenceAndRoomAllow)
{
    // The brush under test has a persistence of 10. A batch made with half of that up to twice
    // that, both ends included, is to be shared; 4.9 and 20.1 fall just outside.
    struct Case {
        float made_with;
        bool reused;
    } cases[] = {{5, true}, {20, true}, {10, true}, {4.9f, false}, {20.1f, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.made_with);
        TriDrawer drawer;
        Brush maker(drawer, WHITE, false);
        maker.set_persistence(c.made_with);
        // Both brushes have the same drawer and draw state, so only the persistence decides
        // whether the second brush finds this batch.
        vko::TriDrawerAtom &made = maker.atom(3);
        Brush brush(drawer, WHITE, false);
        brush.set_persistence(10);
        EXPECT_EQ(&brush.atom(3) == &made, c.reused);
    }

    TriDrawer drawer;
    Brush brush(drawer, WHITE, false);
    vko::TriDrawerAtom &first = brush.atom(Brush::SHAPE_RESERVE);
    // A convex of n points draws n - 2 triangles. Here 64533 / 3 + 2 = 21513 points give 21511
    // triangles, which is 64533 vertices.
    first.convex(std::vector<Vector3>(64533 / 3 + 2, Vector3()), WHITE);
    EXPECT_EQ(&brush.atom(Brush::SHAPE_RESERVE), &first) << "64533 + 1000 stays below 65535";
    first.triangle(Vector3(), Vector3(), Vector3(), WHITE);
    EXPECT_NE(&brush.atom(Brush::SHAPE_RESERVE), &first) << "64536 + 1000 would pass it";

    Brush screen(drawer, WHITE, false);
    vko::TriDrawerAtom &world = screen.atom(3);
    // Besides changing the draw state this drops the brush's batch handle, so the next atom() has
    // to look for a batch again.
    screen.set_screen(true);
    EXPECT_NE(&screen.atom(3), &world) << "another draw state";
    drawer.update(1.0f);
    EXPECT_NE(&screen.atom(3), &world) << "a batch that ran out is not drawn into";
}

// The font cache and the Draw service are the process's own, made here and
// deleted afterwards.
class BrushFonts : public ::testing::Test {
protected:
    BrushFonts()
    {
        // Three outcomes are on offer: "merged" has two textures and must be refused, "vesko" is
        // usable, and any other name has no font.
        cache.set_factory([](vko::idstring name) -> std::unique_ptr<vko::Font> {
            if (name == vko::idstring("merged"))
                return std::make_unique<vko::testing::FakeFont>(10, 10, 2);
            if (name == vko::idstring("vesko"))
                return std::make_unique<vko::testing::FakeFont>();
            return nullptr;
        });
    }
    // Brushes local to a test body are gone before this runs, so their fonts go back while the
    // cache still exists.
    ~BrushFonts() override { delete vko::FontCache::existing_instance(); }

    vko::FontCache &cache = *vko::FontCache::instance();
    TriDrawer drawer;
};

TEST_F(BrushFonts, AFontSetsTheTextStateAndGoesBackWithTheBrush)
{
    {
        // The inner scope ends the brush early, so that the use count can be seen to fall from 1
        // to 0 after it.
        Brush brush(drawer, WHITE, false);
        ASSERT_TRUE(brush.set_font(vko::idstring("vesko"), 0.5f));
        EXPECT_EQ(cache.use_count(vko::idstring("vesko")), 1);
        EXPECT_EQ(brush.draw_state().render_template, vko::idstring("Text"));
        EXPECT_EQ(brush.draw_state().texture, brush.font()->texture(0));
        EXPECT_EQ(brush.draw_state().rasterizer[0], 1);
        EXPECT_EQ(brush.text_height(), 0.5f);
        brush.set_font_height(2);
        // The width follows the height set last: 3 * 10 * 2 / 10 is 6, where the first height of
        // 0.5 would give 1.5.
        EXPECT_FLOAT_EQ(brush.string_width("abc"), 3 * 10 * 2 / 10.0f);
        brush.text(Vector3(), "abc", Vector3(1, 0, 0), Vector3(0, -1, 0));
        // Three characters at two triangles each make 18 vertices.
        EXPECT_EQ(drawer.drawn().back()->game().vertices.size(), 18u);
        EXPECT_FALSE(brush.set_font(vko::idstring("missing"), 1)) << "no such font changes nothing";
        EXPECT_EQ(brush.draw_state().render_template, vko::idstring("Text"));
    }
    EXPECT_EQ(cache.use_count(vko::idstring("vesko")), 0);

    Brush merged(drawer, WHITE, false);
    // Caught by hand rather than with EXPECT_THROW because the exact message matters to scripts;
    // the ADD_FAILURE covers the case where nothing is raised.
    try {
        merged.set_font(vko::idstring("merged"), 1);
        ADD_FAILURE() << "a font of two textures was taken";
    } catch (const std::exception &error) {
        EXPECT_STREQ(error.what(), "Does not support multitextured fonts");
    }
    Brush fontless(drawer, WHITE, false);
    EXPECT_THROW(fontless.string_width("x"), std::exception);
}

class BrushScripts : public vko::testing::MathScriptTest {
protected:
    void SetUp() override
    {
        Brush recorded(draw.drawer(), WHITE, false);  // the first brush on the main thread records the class
        // A factory that answers null for every name makes each set_font from a script fail, which
        // the error test relies on.
        vko::FontCache::instance()->set_factory([](vko::idstring) { return nullptr; });
        MathScriptTest::SetUp();
        draw.push(state());
        host->main().set_global("Draw");
    }
    void TearDown() override
    {
        // Scripts own their brushes, and a brush refers to the drawer and may hold a font. The
        // script host therefore goes first, then Draw with its drawer, then the font cache.
        host.reset();
        delete vko::Draw::existing_instance();
        delete vko::FontCache::existing_instance();
    }

    // Sums over every batch in the drawer, so the count does not depend on how a shape was spread
    // over batches.
    size_t vertices() const
    {
        size_t n = 0;
        for (const vko::TriDrawerAtom *atom : draw.drawer().drawn())
            n += atom->game().vertices.size();
        return n;
    }

    vko::Draw &draw = *vko::Draw::instance();
};

TEST_F(BrushScripts, DrawBrushMakesAWhiteBrushAndAppliesSet)
{
    EXPECT_EQ(run("return Draw:brush().type_name"), "Brush");
    EXPECT_EQ(run("local b = Draw:brush(); b:set_color(2, -1, 0.5, 1); return b.type_id == Brush.type_id"), "true");
    // The arguments are told apart by what they change: the Color sets the colour, the string the
    // render template and the number the persistence. Both brushes are globals, which keeps them
    // from being collected while the test holds raw pointers to them.
    run("b = Draw:brush(Color(0.5, 1, 0, 0), 'lines', 3); white = Draw:brush()");
    lua_getglobal(state(), "b");
    lua_getglobal(state(), "white");
    // b was pushed first, so it lies at -2 and white at -1.
    const Brush *set = vko::script::resolve<Brush>(state(), -2), *white = vko::script::resolve<Brush>(state(), -1);
    lua_pop(state(), 2);
    ASSERT_TRUE(set && white);
    EXPECT_EQ(white->color(), WHITE);
    EXPECT_NE(set->color(), WHITE);
    EXPECT_EQ(set->draw_state().render_template, vko::idstring("lines"));
    EXPECT_EQ(set->persistence(), 3.0f);
}

TEST_F(BrushScripts, ShapesDrawTheirTriangles)
{
    // Counts are three per triangle. A box has 6 faces of 2 triangles, 36 vertices; a pyramid on
    // four points has 4 sides and 2 base triangles, 18; a circle of 4 segments takes 6 vertices a
    // segment, 24. A negative segment count draws nothing and is no error.
    struct Case {
        const char *code;
        size_t vertices;
    } cases[] = {
        {"b:line(Vector3(0, 0, 0), Vector3(1, 0, 0))", 6},
        {"b:disc(Vector3(0, 0, 0), 1)", 60},
        {"b:circle(Vector3(0, 0, 0), 1, 0.1, Vector3(1, 0, 0), 4)", 24},
        {"b:triangle(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0))", 3},
        {"b:quad(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(1, 1, 0), Vector3(0, 1, 0))", 6},
        {"b:convex({Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(1, 1, 0), Vector3(0, 1, 0)})", 6},
        {"b:sphere(Vector3(0, 0, 0), 1)", 384},
        {"b:half_sphere(Vector3(0, 0, 0), 1, Vector3(0, 0, 1), 0)", 24},
        {"b:box(Vector3(0, 0, 0), Vector3(1, 1, 1))", 36},
        {"b:pyramid(Vector3(0, 0, 1), Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0))", 12},
        {"b:pyramid(Vector3(0, 0, 1), Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(1, 1, 0), Vector3(0, 1, 0))", 18},
        {"b:cylinder(Vector3(0, 0, 0), Vector3(0, 0, 1), 1)", 240},
        {"b:cone(Vector3(0, 0, 1), Vector3(0, 0, 0), 1, 5)", 30},
        {"b:torus(Vector3(0, 0, 0), 2, 1)", 6 * 8 * 16},
        {"b:disc(Vector3(0, 0, 0), 1, Vector3(0, 0, 1), -4)", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // Runs out the batch of the case before, whose brush had a persistence of 0, so that
        // vertices() counts this shape alone.
        draw.drawer().update(1.0f);
        run(std::string("local b = Draw:brush(); ") + c.code);
        EXPECT_EQ(vertices(), c.vertices);
    }
}

// A shape keeps to its brush's batch while the batch has room for the
// shape's reserve: 1000 vertices, 7000 for spheres, or what a larger shape
// draws. Vertex counts run in threes, so a batch of 64533 still takes a
// reserve of 1000 and one of 64536 does not.
TEST_F(BrushScripts, ShapesKeepToTheirBatchWhileItHasRoomForTheirReserve)
{
    // The sum of held and reserve must stay below 65535: 58533 + 7000 = 65533 fits, 58536 + 7000 =
    // 65536 does not. The torus draws 6 * 20 * 20 = 2400, more than the usual 1000, so its own
    // count decides: 63000 + 2400 = 65400 fits, 63300 + 2400 = 65700 does not.
    struct Case {
        const char *shape;
        size_t held;
        bool same_batch;
    } cases[] = {
        {"b:line(Vector3(0, 0, 0), Vector3(1, 0, 0))", 64533, true},
        {"b:line(Vector3(0, 0, 0), Vector3(1, 0, 0))", 64536, false},  // though its 6 vertices would fit
        {"b:sphere(Vector3(0, 0, 0), 1)", 58533, true},
        {"b:sphere(Vector3(0, 0, 0), 1)", 58536, false},                // though its 384 would fit
        {"b:torus(Vector3(0, 0, 0), 2, 1, Vector3(0, 0, 1), 20, 20)", 63000, true},
        {"b:torus(Vector3(0, 0, 0), 2, 1, Vector3(0, 0, 1), 20, 20)", 63300, false},  // its 2400 would not
    };
    int batch = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.shape << " after " << c.held);
        const std::string state = "t" + std::to_string(++batch);  // a draw state of its own: no other batch fits
        // b is a global because the shape runs in a later chunk and must use the same brush, with
        // its handle on this batch.
        run("b = Draw:brush('" + state + "'); b:triangle(Vector3(0, 0, 0), Vector3(1, 0, 0), Vector3(0, 1, 0))");
        vko::TriDrawerAtom &first = *draw.drawer().drawn().back();
        // The triangle already put in 3 vertices, so the convex adds held - 3. For 64533 that is
        // 21512 points, 21510 triangles and 64530 vertices.
        first.convex(std::vector<Vector3>((c.held - 3) / 3 + 2, Vector3()), WHITE);
        ASSERT_EQ(first.game().vertices.size(), c.held);
        run(c.shape);
        EXPECT_EQ(draw.drawer().drawn().back() == &first, c.same_batch);
        // The batch grows exactly when it is reused; a shape sent elsewhere must leave it
        // untouched.
        EXPECT_EQ(first.game().vertices.size() > c.held, c.same_batch);
    }
}

TEST_F(BrushScripts, BadArgumentsAreScriptErrors)
{
    // Each script is paired with a piece its error must contain. 10001 is one above MAX_SEGMENTS,
    // while the torus keeps both counts within it and fails on their product, 6 * 5000 * 5000
    // vertices.
    const std::pair<const char *, const char *> cases[] = {
        {"Draw:brush():sphere(Vector3(0, 0, 0), 1, 5)", "Not more than 4 subdivisions."},
        {"Draw:brush():sphere(Vector3(0, 0, 0), 1, -1)", "subdivisions"},
        {"Draw:brush():disc(Vector3(0, 0, 0), 1, Vector3(0, 0, 1), 10001)", "above 10000"},
        {"Draw:brush():torus(Vector3(0, 0, 0), 1, 1, Vector3(0, 0, 1), 5000, 5000)", "Too many vertrices"},
        {"Draw:brush():text(Vector3(0, 0, 0), 'x')", "no font"},
        {"Draw:brush():set_font('none', 1)", "no font named 'none'"},
        {"Draw:brush():oobb(nil)", "OOBB"},
        {"Draw:brush():unit(nil)", "Brush: a Unit is needed"},
        {"Draw:brush():body(Vector3(0, 0, 0))", "Brush: a Body is needed"},
    };
    expect_errors(cases);
    EXPECT_EQ(vertices(), 0u);
    // Empties the drawer of batches the cases above took before raising, so that the last check
    // speaks for the final torus alone.
    draw.drawer().update(1.0f);
    draw.drawer().update(1.0f);
    EXPECT_NE(error_of("Draw:brush():torus(Vector3(0, 0, 0), 1, 1, Vector3(0, 0, 1), 10000, 10000)")
                  .find("Too many vertrices"),
              std::string::npos);
    EXPECT_TRUE(draw.drawer().drawn().empty()) << "a shape too big for any batch takes none";
}

} // namespace

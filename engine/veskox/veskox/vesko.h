#pragma once

// The engine root. It owns the render-template database, the object
// factory that persistent-object files are read through, the
// statistics-text registry and the debug line buffer.

#include "veskox/collections/symboltable.h"
#include "veskox/device/rendertemplatedatabase.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class DebugLineBuffer;
class LineObject3D;
class StatsText;
struct OOBB;
struct Plane;

class Vesko : public Singleton<Vesko> {
public:
    Vesko();
    ~Vesko() override;

    ObjectFactory &object_factory() { return _object_factory; }
    StatsText &stats_text() { return *_stats_text; }
    // The current line buffer: the root's own unless a scene's update has
    // put its drawers in place (DebugLineScope).
    DebugLineBuffer &debug_line_buffer() { return *_current_line_buffer; }
    // The box's edges into the line buffer's object; for the folders below
    // profiling/ that draw boxes.
    void add_debug_box(int index, const OOBB &box, uint32_t color);
    // The frustum's edges into line object 0; for the scene folder, which
    // the line objects' folder includes.
    void add_debug_frustum(const Plane (&planes)[6], uint32_t color);
    // The debug line objects: 0 takes the general debug drawing, 4 the
    // drawing that goes on while the game is paused.
    static constexpr uint32_t DEBUG_LINE_OBJECTS = 5;
    // The current one of the index, as debug_line_buffer.
    LineObject3D &debug_line_object(uint32_t index) { return *_current_line_objects[index]; }
    // The root's own drawers, whoever's are current; scenes that share the
    // engine's drawers take these.
    LineObject3D &own_debug_line_object(uint32_t index) { return *_debug_line_objects[index]; }
    DebugLineBuffer &own_debug_line_buffer() { return *_debug_line_buffer; }

    RenderTemplateDatabase &render_template_database() { return _render_template_database; }
    const RenderTemplateDatabase &render_template_database() const { return _render_template_database; }

    // The debug drawers by position: line objects 0 to 4, the line buffer
    // 5, and the statistics overlay beside them.
    static constexpr int32_t STATS_OVERLAY = -1, LINE_BUFFER = 5;
    // Told as each drawer is made and as it goes, so that the order can be
    // watched.
    static inline void (*drawer_watch)(int32_t position, bool made) = nullptr;

private:
    friend class DebugLineScope;
    void make_drawer(int32_t position);
    void destroy_drawer(int32_t position);

    // Declared first, so that it is destroyed after the factory.
    RenderTemplateDatabase _render_template_database;
    ObjectFactory _object_factory;
    std::unique_ptr<StatsText> _stats_text;
    std::unique_ptr<DebugLineBuffer> _debug_line_buffer;
    std::unique_ptr<LineObject3D> _debug_line_objects[DEBUG_LINE_OBJECTS];
    LineObject3D *_current_line_objects[DEBUG_LINE_OBJECTS] = {};
    DebugLineBuffer *_current_line_buffer = nullptr;
};

// Makes the given drawers the root's current ones for the scope's life and
// puts the previous ones back at its end, also when an exception passes. A
// null drawer leaves that place's current one; without a root the scope
// does nothing.
class DebugLineScope {
public:
    DebugLineScope(LineObject3D *const (&line_objects)[Vesko::DEBUG_LINE_OBJECTS], DebugLineBuffer *line_buffer);
    ~DebugLineScope();
    DebugLineScope(const DebugLineScope &) = delete;
    DebugLineScope &operator=(const DebugLineScope &) = delete;

private:
    Vesko *_root;
    LineObject3D *_saved_line_objects[Vesko::DEBUG_LINE_OBJECTS] = {};
    DebugLineBuffer *_saved_line_buffer = nullptr;
};

} // namespace vko

#pragma once

// The engine root. It owns the object factory that persistent-object files
// are read through, the statistics-text registry and the debug line buffer.

#include "veskox/collections/symboltable.h"
#include "veskox/persistent/objectfactory.h"
#include "veskox/utility/singleton.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vko {

class DebugLineBuffer;
class LineObject3D;
class StatsText;

class Vesko : public Singleton<Vesko> {
public:
    Vesko();
    ~Vesko() override;

    ObjectFactory &object_factory() { return _object_factory; }
    StatsText &stats_text() { return *_stats_text; }
    DebugLineBuffer &debug_line_buffer() { return *_debug_line_buffer; }
    // The debug line objects: 0 takes the general debug drawing, 4 the
    // drawing that goes on while the game is paused.
    static constexpr uint32_t DEBUG_LINE_OBJECTS = 5;
    LineObject3D &debug_line_object(uint32_t index) { return *_debug_line_objects[index]; }

    // The names of the loaded render templates, in the database's order;
    // empty until render templates are loaded.
    std::vector<idstring> &render_template_names() { return _render_template_names; }
    // The position of the name among them, -1 when absent.
    int32_t render_template_index(idstring name) const;

private:
    ObjectFactory _object_factory;
    std::unique_ptr<StatsText> _stats_text;
    std::unique_ptr<DebugLineBuffer> _debug_line_buffer;
    std::unique_ptr<LineObject3D> _debug_line_objects[DEBUG_LINE_OBJECTS];
    std::vector<idstring> _render_template_names;
};

} // namespace vko

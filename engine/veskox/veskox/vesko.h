#pragma once

// The engine root. It owns the object factory that persistent-object files
// are read through, the statistics-text registry and the debug line buffer.

#include "veskox/persistent/objectfactory.h"
#include "veskox/utility/singleton.h"

#include <memory>

namespace vko {

class DebugLineBuffer;
class StatsText;

class Vesko : public Singleton<Vesko> {
public:
    Vesko();
    ~Vesko() override;

    ObjectFactory &object_factory() { return _object_factory; }
    StatsText &stats_text() { return *_stats_text; }
    DebugLineBuffer &debug_line_buffer() { return *_debug_line_buffer; }

private:
    ObjectFactory _object_factory;
    std::unique_ptr<StatsText> _stats_text;
    std::unique_ptr<DebugLineBuffer> _debug_line_buffer;
};

} // namespace vko

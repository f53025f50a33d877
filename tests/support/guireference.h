/*
 * Parses the tool's text output, one case per line as a kind, a name and the values, into two maps
 * that tests look up by name.
 */
#pragma once

// The placements and vertex buffers of tests/tools/gui_reference.py, by
// case name: computed once per test binary run.

#include "tests/support/referencetool.h"

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vko::testing {

struct GuiReference {
    std::map<std::string, std::vector<double>> matrices; // 16 numbers, row by row
    struct Vertices {
        size_t count = 0;
        std::vector<uint8_t> bytes;
    };
    std::map<std::string, Vertices> vertices;
};

inline const GuiReference &gui_reference()
{
    // The static's initialiser runs the tool on the first call; later calls return the same
    // object.
    static const GuiReference reference = [] {
        GuiReference r;
        std::istringstream lines(reference_tool_output("gui_reference.py", {}));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string kind, name;
            in >> kind >> name;
            if (kind == "matrix") {
                std::vector<double> &m = r.matrices[name];
                double v = 0;
                // Stops at the end of the line, so the number of values is not checked here.
                while (in >> v)
                    m.push_back(v);
            } else if (kind == "vertices") {
                GuiReference::Vertices &v = r.vertices[name];
                std::string hex;
                in >> v.count >> hex;
                // Two hex digits make one byte: "0aff" gives 10 and 255. The bound i + 1 leaves
                // out a lone last digit.
                for (size_t i = 0; i + 1 < hex.size(); i += 2)
                    v.bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
            }
        }
        return r;
    }();
    return reference;
}

} // namespace vko::testing

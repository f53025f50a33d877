#pragma once

// The XML documents' process-wide switches as a test found them, put back
// when the test ends: a Context turns compiling on load on for the whole
// process, and tests that run later in it must not read compiled copies.

#include "veskox/xml/xmldocument.h"

namespace vko::testing {

class SavedXMLSwitches {
public:
    SavedXMLSwitches()
        : _throw_errors(XMLDocument::throw_errors()), _dependency_check(XMLDocument::dependency_check()),
          _compile_on_load(XMLDocument::compile_on_load())
    {
    }
    ~SavedXMLSwitches()
    {
        XMLDocument::set_throw_errors(_throw_errors);
        XMLDocument::set_dependency_check(_dependency_check);
        XMLDocument::set_compile_on_load(_compile_on_load);
    }
    SavedXMLSwitches(const SavedXMLSwitches &) = delete;
    SavedXMLSwitches &operator=(const SavedXMLSwitches &) = delete;

private:
    bool _throw_errors;
    bool _dependency_check;
    bool _compile_on_load;
};

} // namespace vko::testing

#pragma once

// The data compiler turns the source data of a tree into the run-time forms
// (compiled XML, scripts, animations, fonts, databases). The start-up runs it
// before anything reads the data, unless the build runs from data bundles.

#include "settings/datacompilersettings.h"

class DataCompiler {
public:
    explicit DataCompiler(const DataCompilerSettings &settings);

    // The passes over the data tree. None is part of the server yet, so a
    // run leaves the tree as it is.
    void compile();

private:
    DataCompilerSettings _settings;
};

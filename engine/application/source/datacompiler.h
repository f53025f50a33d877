#pragma once

// The data compiler turns the source data of a tree into the run-time forms
// (font blobs, compiled scripts, binary XML) under the target platform's
// compiled directory, with a report of what it wrote ("compile_report.xml")
// and the format versions it wrote them in ("compile_version.xml"). The
// start-up runs it before anything reads the data, unless the build runs
// from data bundles.

#include "settings/datacompilersettings.h"

#include <cstdint>
#include <string>

class DataCompiler {
public:
    // Compiles the tree of the start directory of the application
    // environment, or of the directory given.
    explicit DataCompiler(const DataCompilerSettings &settings);
    DataCompiler(const DataCompilerSettings &settings, const std::string &start_directory);

    // One whole run. The first error of a pass leaves it once every batch
    // has ended, as does a run in which sources failed ("[Datacompiler] N
    // files failed to compile"): neither writes "FINISHED COMPILING" nor
    // the version file.
    void compile();

    // max(1, n / (2w + 2)): about 2w + 2 jobs for n paths on w workers.
    static uint32_t granularity(uint32_t paths, uint32_t workers);

private:
    DataCompilerSettings _settings;
    std::string _start_directory;
};

#include "datacompiler.h"

DataCompiler::DataCompiler(const DataCompilerSettings &settings) : _settings(settings) {}

void DataCompiler::compile() {}

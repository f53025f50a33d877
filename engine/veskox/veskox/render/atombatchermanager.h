#pragma once

// Batches of instanced draw atoms, laid out by the instance structures
// file. Nothing is drawn on the server; the file names the layouts.

#include "veskox/utility/singleton.h"

#include <string>

namespace vko::atombatcher {

class AtomBatcherManager : public vko::Singleton<AtomBatcherManager> {
public:
    explicit AtomBatcherManager(const std::string &instance_structures_file) : _file(instance_structures_file) { publish_instance(); }
    const std::string &instance_structures_file() const { return _file; }

private:
    std::string _file;
};

} // namespace vko::atombatcher

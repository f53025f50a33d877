#pragma once

// The test character "human" (tests/data/animation) under "data/animation"
// of a scratch data tree with a main database, and the animation manager
// made for the test, deleted after it.

#include "animation/animationmanager.h"
#include "tests/support/databasetesting.h"
#include "tests/support/diskvfs.h"
#include "veskox/config/database.h"

#include <filesystem>
#include <string>

namespace vko::testing {

struct AnimationTree {
    AnimationTree()
    {
        std::filesystem::create_directories(files.dir / "data");
        std::filesystem::copy(std::string(VKO_TEST_DATA_DIR) + "/animation", files.dir / "data/animation",
                              std::filesystem::copy_options::recursive);
    }
    ~AnimationTree() { delete &manager; }

    // An entry of the main database of that type and name with that text;
    // answers the file that holds it.
    std::string add_entry(const char *type, const char *name, const std::string &content)
    {
        const DatabaseEntry entry = letter_entry(type, name, props({}), "xml");
        database.add_entry(entry, false, true);
        const std::string file = database.file_path(entry);
        files.dir.write(file, content);
        return file;
    }

    DiskVFS files;
    MainDatabase database{false, &files.vfs, "db"};
    animation::AnimationManager &manager = *animation::AnimationManager::instance();
};

} // namespace vko::testing

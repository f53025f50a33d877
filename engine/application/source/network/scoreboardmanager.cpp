#include "network/scoreboardmanager.h"

#include "veskox/files/virtualfilesystem.h"
#include "veskox/utility/debugstream.h"
#include "veskox/xml/xmldocument.h"

#include <exception>

namespace vko {

ScoreBoardManager::ScoreBoardManager()
{
    publish_instance();
    load(BOARDS_FILE);
}

bool ScoreBoardManager::load(const std::string &file)
{
    std::string path = file;
    for (char &c : path) {
        if (c == '\\')
            c = '/';
    }
    VirtualFileSystem *files = VirtualFileSystem::instance();
    if (files == nullptr || !files->exists(path))
        return false;
    XMLDocument document;
    bool parsed = false;
    try {
        parsed = document.parse_from_file(path, 0);
    } catch (const std::exception &) {
        parsed = false;
    }
    if (!parsed)
        return false;
    // The layouts and boards under a "scoreboard" root come with the
    // ranking service; a root of another name holds none.
    INF << "[NPScoreRanking] Initialized with " << file << std::endl;
    return true;
}

} // namespace vko

/*
 * Turns flag names joined by bars into a clear mask, one bit for each known name.
 */
#include "scene/layermanager.h"

#include "veskox/utility/debugstream.h"

#include <map>

int32_t LayerManager::parse_clear_flags(const std::string &text)
{
    static const auto *const names = new std::map<std::string, int32_t>{
        {"surface", CLEAR_SURFACE}, {"depth", CLEAR_DEPTH}, {"stencil", CLEAR_STENCIL}};
    int32_t flags = 0;
    size_t start = 0;
    while (start <= text.size()) {
        // Without a further bar find gives npos, so min ends the piece at the text's end; start
        // then becomes size + 1 and the loop stops.
        const size_t end = std::min(text.find('|', start), text.size());
        const std::string piece = text.substr(start, end - start);
        if (!piece.empty()) {
            const auto known = names->find(piece);
            if (known != names->end())
                flags |= known->second;
            else
                vko::WRN << "[LayerManager] Unknown clear flag: " << piece << " - skipping." << std::endl;
        }
        start = end + 1;
    }
    return flags;
}

// corvalen-server: the dedicated server's program entry.

#include "veskox/utility/debugstream.h"

#include "version.h"

int main(int, char **)
{
    vko::INF << "Corvalen - Dedicated Server " << VKO_VERSION_TEXT << "\n" << std::flush;
    return 0;
}

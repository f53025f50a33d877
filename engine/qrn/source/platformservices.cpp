/*
 * Hooks the Steam layer up to the engine, so that it reads its settings from the configuration
 * file and writes its log lines to the engine's channels.
 */
#include "qrn/platformservices.h"

#include "platform/steam/steamutils.h"

#include "veskox/utility/configfile.h"
#include "veskox/utility/debugstream.h"

namespace qrn {

namespace steam = vko::platform::steam;

void connect_platform_services()
{
    steam::set_setting_reader(
        [](const std::string &key, std::string &value) { return vko::ConfigFile::try_get_text(key, value); });
    steam::set_log_writer([](steam::LogLevel level, const std::string &line) {
        // A level other than ERROR or WARNING goes to the information channel.
        auto &channel = level == steam::LogLevel::ERROR ? vko::ERR : level == steam::LogLevel::WARNING ? vko::WRN : vko::INF;
        channel << line << "\n";
    });
}

} // namespace qrn

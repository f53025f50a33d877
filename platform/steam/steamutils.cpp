#include "platform/steam/steamutils.h"

#include <cstdio>
#include <cstdlib>

namespace vko::platform::steam {

namespace {

SettingReader &setting_reader()
{
    static SettingReader reader;
    return reader;
}

LogWriter &log_writer()
{
    static LogWriter writer;
    return writer;
}

} // namespace

void set_setting_reader(SettingReader reader) { setting_reader() = std::move(reader); }
void set_log_writer(LogWriter writer) { log_writer() = std::move(writer); }

bool read_setting(const std::string &key, std::string &value)
{
    return setting_reader() && setting_reader()(key, value);
}

void write_log(LogLevel level, const std::string &line)
{
    if (log_writer())
        log_writer()(level, line);
}

std::string printable(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        } else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

} // namespace vko::platform::steam

namespace {

class DefaultSteamUtils final : public ISteamUtils {
public:
    uint32 GetAppID() override;
    // There is no overlay on a server: nothing to place or show.
    bool IsOverlayEnabled() override { return false; }
    void SetOverlayNotificationPosition(ENotificationPosition) override {}
};

// A value that is not a whole decimal number up to 2^32 - 1 is no id.
uint32 DefaultSteamUtils::GetAppID()
{
    std::string text;
    if (!vko::platform::steam::read_setting("steam_app_id", text))
        return 0;
    const size_t begin = text.find_first_not_of(" \t");
    const size_t end = text.find_last_not_of(" \t\r");
    text = begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    const unsigned long long id = std::strtoull(text.c_str(), nullptr, 10);
    return id > 0xFFFFFFFFull ? 0 : uint32(id);
}

} // namespace

ISteamUtils *default_steam_utils()
{
    static DefaultSteamUtils utils;
    return &utils;
}

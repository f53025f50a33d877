#pragma once

// The platform's utilities as the default back end has them: the
// application id comes from the setting "steam_app_id" (0 without it) and
// the overlay calls do nothing. The settings and the log that the stand-in
// reads and writes are handed in by the engine, which owns both.

#include "platform/steam/steam_api.h"

#include <functional>
#include <string>

// The default back end's utilities; a client back end brings its own.
ISteamUtils *default_steam_utils();

namespace vko::platform::steam {

enum class LogLevel { INFO, WARNING, ERROR };

// The whole value line of a setting; false when it is not set.
using SettingReader = std::function<bool(const std::string &key, std::string &value)>;
using LogWriter = std::function<void(LogLevel level, const std::string &line)>;
// Without a reader no setting is set; without a writer lines go nowhere.
void set_setting_reader(SettingReader reader);
void set_log_writer(LogWriter writer);
bool read_setting(const std::string &key, std::string &value);
void write_log(LogLevel level, const std::string &line);

// Text from a peer as a log line may show it: control bytes and DEL become
// "\xNN" and a backslash "\\", so that no peer can forge or break lines.
std::string printable(const std::string &text);

} // namespace vko::platform::steam

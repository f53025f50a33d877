#include "startup.h"

#include "commandline.h"
#include "crashreceivers.h"
#include "crashreport.h"

#include "datacompiler.h"
#include "settings/appenv.h"
#include "settings/context.h"

#include "veskox/console/consoleserver.h"
#include "veskox/crash/crashhandler.h"
#include "veskox/crash/crashinfo.h"
#include "veskox/files/fileaccesslogger.h"
#include "veskox/memory/heaplog.h"
#include "veskox/memory/memorylimits.h"
#include "veskox/profiling/profiler.h"
#include "veskox/threads/threadmanager.h"
#include "veskox/time/timermanager.h"
#include "veskox/utility/configfile.h"
#include "veskox/utility/debugchannel.h"
#include "veskox/utility/debugstream.h"
#include "veskox/utility/system.h"

#include "platform/console.h"
#include "platform/osversion.h"
#include "platform/signals.h"
#include "platform/system.h"

#include <cstdio>
#include <iostream>

namespace vko::startup {

namespace {

const char *const CONSOLE_TITLE = "Corvalen - Dedicated Server";

// The console's start-up and quit waits read the timer manager's wall clock
// and step it themselves: no frame runs yet at start-up, nor any more when
// the process quits.
double wall_seconds()
{
    TimerManager *timers = TimerManager::instance();
    timers->update();
    return timers->wall().time();
}

void sleep_milliseconds(int milliseconds) { platform::sleep_seconds(milliseconds / 1000.0); }

const ConsoleServer::WaitClock TIMER_MANAGER_WAIT_CLOCK{&wall_seconds, &sleep_milliseconds};

void record_os_version()
{
    platform::OsVersion os;
    if (!platform::os_version(os)) {
        CrashInfoTable::set("OS", "Unknown");
        return;
    }
    char text[128];
    std::snprintf(text, sizeof(text), "%d.%d.%d (%s) 0x%x-0x%x (%d bits)", os.major, os.minor, os.build,
                  os.service_pack.c_str(), os.suite_mask, os.product_type, os.bits);
    CrashInfoTable::set("OS", text);
}

// The log also reaches the process's own output, as a server's administrator
// expects: INF and ECH on standard output, WRN and ERR on standard error.
ConsoleServer::ChannelStreams standard_output_streams()
{
    ConsoleServer::ChannelStreams streams;
    for (const char *channel : {"INF", "ECH"})
        streams.emplace_back(channel, std::make_unique<std::ostream>(std::cout.rdbuf()));
    for (const char *channel : {"WRN", "ERR"})
        streams.emplace_back(channel, std::make_unique<std::ostream>(std::cerr.rdbuf()));
    return streams;
}

// Ends the start-up with the usage and exit code -1.
int refuse(const char *message)
{
    std::fputs(message, stdout);
    print_usage(AppEnv::instance()->executable_directory);
    return -1;
}

struct ProtectedCall {
    const std::vector<std::string> *arguments;
    ApplicationStage stage;
};

uint32_t protected_start(void *argument)
{
    const ProtectedCall &call = *static_cast<const ProtectedCall *>(argument);
    return static_cast<uint32_t>(start_engine(*call.arguments, call.stage));
}

} // namespace

EntryState &entry_state()
{
    static EntryState *state = new EntryState;   // lives to the end of the process
    return *state;
}

std::vector<std::string> command_line(int argc, char **argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

void run_protected(const std::vector<std::string> &arguments, ApplicationStage stage)
{
    ProtectedCall call{&arguments, stage};
    const uint32_t code = run_with_crash_filter(&protected_start, &call);
    terminate_process(static_cast<int32_t>(code));
}

int start_engine(const std::vector<std::string> &arguments, ApplicationStage stage)
{
    EntryState &state = entry_state();
    // A quit asked for at any stage, the console wait and the initialisation
    // included, is honoured by the first frame; output nobody reads any more
    // is dropped instead of ending the run.
    platform::install_quit_signals();
    platform::ignore_broken_pipes();
    register_crash_receivers();
    record_os_version();
    // The console that started the program is standard output already.
    platform::make_standard_output_unbuffered();

    AppEnv &env = *AppEnv::instance();
    env.set_arguments(arguments);
    env.set_executable_path(platform::executable_path());
    env.set_start_directory(env.executable_directory);

    const ParsedOptions options = parse_options(env, state);
    switch (options.outcome) {
    case ParsedOptions::USAGE:
        print_usage(env.executable_directory);
        return 0;
    case ParsedOptions::CRASH_REPORT:
        run_crash_report(options.crash_file);
    case ParsedOptions::NO_START_DIRECTORY:
        return refuse("No working directory supplied.\n");
    case ParsedOptions::NO_CONTEXT_FILE:
        return refuse("No context xml supplied.\n");
    case ParsedOptions::RUN:
        break;
    }

    new DebugChannel("ZOVA");
    ConsoleServer::set_wait_clock(&TIMER_MANAGER_WAIT_CLOCK);
    new ConsoleServer(state.console_wait_seconds, env.exit_detect, standard_output_streams());
    new ThreadManager(state.main_thread_name.c_str());
    ConsoleServer::instance()->start_accepting();
    check_parental_control();
    platform::set_console_title(CONSOLE_TITLE);

    state.no_relaunch = false;
    run_engine(stage);
    terminate_process(0);
}

void run_engine(ApplicationStage stage)
{
    AppEnv &env = *AppEnv::instance();
    if (ConfigFile::get_bool("bundled_build", false)) {
        env.bundled_build = true;
        env.data_compiler_settings.compile = false;
    }
    FileAccessLogger file_access_logger;
    Profiler::instance();
    if (env.data_compiler_settings.compile) {
        DataCompiler(env.data_compiler_settings).compile();
        if (env.data_compiler_settings.exit_after_compile)
            return;
    }
    new Context(entry_state().context_file_path);
    MemoryLimits::read();
    if (stage)
        stage();
    terminate_process(0);
}

void mark_engine_running()
{
    EntryState &state = entry_state();
    state.engine_running = true;
    heap_log_enabled = true;
    // A lightmap run is driven by its master, which starts it again itself.
    const idstring mode = Context::instance()->settings().mode;
    if (mode == idstring("lightmap_server") || mode == idstring("lightmap_slave"))
        state.no_relaunch = true;
}

void check_parental_control()
{
    INF << "[Application] Parental control: not available : passed" << std::endl;
}

void return_to_media_center() {}

} // namespace vko::startup

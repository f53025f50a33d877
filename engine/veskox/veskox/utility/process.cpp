/*
 * Runs programs through the platform layer: left to themselves, waited for, or with their output
 * copied into streams. The command-line forms only turn their text into an argument vector, by
 * split_command_line or by handing the line to /bin/sh, and pass it to the argv forms.
 */
#include "veskox/utility/process.h"

#include "veskox/utility/debugstream.h"

#include "platform/process.h"

namespace vko {

int run_process(const std::vector<std::string> &argv, bool wait, const char *working_directory)
{
    platform::ProcessOptions options;
    if (working_directory)
        options.working_directory = working_directory;
    int64_t pid = platform::spawn(argv, options);
    if (pid < 0)
        return -1;
    if (!wait) {
        // Nothing here will wait for this process, so its pid is given up at once.
        platform::release(pid);
        return 1;
    }
    const int code = platform::wait_exit_unless_quit(pid);
    if (code == platform::PROCESS_ENDED_BY_QUIT)
        WRN << "[Process] A quit request ended " << argv[0] << " before it finished" << std::endl;
    // Both special codes become -1, so a caller can't tell a failed wait from a quit except by the
    // warning.
    return code == platform::PROCESS_WAIT_FAILED || code == platform::PROCESS_ENDED_BY_QUIT ? -1 : code;
}

int run_process(const std::string &command_line, bool use_shell, bool /*hide_window*/, bool wait,
                const char *working_directory)
{
    if (use_shell)
        return run_process(std::vector<std::string>{"/bin/sh", "-c", command_line}, wait, working_directory);
    return run_process(split_command_line(command_line), wait, working_directory);
}

int run_process_capture(const std::vector<std::string> &argv, std::ostream *out, std::ostream *err)
{
    // A null stream still gets a sink, which drops the data. The sink holds the bare pointer, so
    // the stream must live until the capture returns.
    auto sink_for = [](std::ostream *stream) {
        return platform::OutputSink([stream](const char *data, size_t size) {
            if (stream)
                stream->write(data, static_cast<std::streamsize>(size));
        });
    };
    return platform::run_capture(argv, {}, sink_for(out), sink_for(err)).exit_code;
}

int run_process_capture(const std::string &command_line, std::ostream *out, std::ostream *err,
                        bool /*hide_window*/)
{
    return run_process_capture(split_command_line(command_line), out, err);
}

std::vector<std::string> split_command_line(const std::string &command_line)
{
    std::vector<std::string> arguments;
    std::string current;
    // Kept apart from current being empty, so that "" yields an empty argument while plain blanks
    // yield none.
    bool in_argument = false;
    bool quoted = false;
    size_t i = 0;
    while (i < command_line.size()) {
        const char c = command_line[i];
        if (c == '\\') {
            size_t count = 0;
            // The run is counted first because its meaning depends on what follows. Two before a
            // quote give one backslash and leave the quote to switch quoting; three give one
            // backslash and a plain quote. In C:\dir nothing changes.
            while (i < command_line.size() && command_line[i] == '\\') {
                ++count;
                ++i;
            }
            in_argument = true;
            if (i < command_line.size() && command_line[i] == '"') {
                current.append(count / 2, '\\');
                if (count % 2 == 1) {
                    current += '"';
                    ++i;
                }
            } else {
                current.append(count, '\\');
            }
            continue;
        }
        if (c == '"') {
            in_argument = true;
            // Stays inside the quoted part: "a""b" gives a"b.
            if (quoted && i + 1 < command_line.size() && command_line[i + 1] == '"') {
                current += '"';
                i += 2;
                continue;
            }
            quoted = !quoted;
            ++i;
            continue;
        }
        if ((c == ' ' || c == '\t') && !quoted) {
            if (in_argument)
                arguments.push_back(std::move(current));
            // A moved-from string has unspecified content, so it is cleared before reuse.
            current.clear();
            in_argument = false;
            ++i;
            continue;
        }
        current += c;
        in_argument = true;
        ++i;
    }
    // The last argument has no blank behind it to push it; an unclosed quote also ends here.
    if (in_argument)
        arguments.push_back(std::move(current));
    return arguments;
}

} // namespace vko

// The command line and the socket addresses the settings name: the input
// is cut at each zero byte into arguments, which the start-up's option
// parse takes in order, and each argument is also read as an IP address and
// as "address:port". Nothing crashes; an option that needs an argument and
// has none ends the parse with its own outcome; an address that reads
// writes a text that reads back as the same address.
//
// "-delayedstart" sleeps and "-remotevtune" opens a control socket: both are
// left out, as a fuzzer would only wait on them.

#include "commandline.h"
#include "startup.h"

#include "settings/appenv.h"
#include "veskox/console/socketaddress.h"
#include "veskox/utility/error.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void check_addresses(const std::string &text)
{
    try {
        const vko::IPAddress address = vko::IPAddress::from_string(text);
        check(vko::IPAddress::from_string(address.to_string()) == address);
    } catch (const vko::ErrorWithCStack &) {
    }
    try {
        const vko::SocketAddress address = vko::SocketAddress::from_string(text);
        check(vko::SocketAddress::from_string(address.to_string()) == address);
    } catch (const vko::ErrorWithCStack &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> arguments = {"corvalen-server"};
    const std::string input(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start <= input.size();) {
        const size_t end = std::min(input.find('\0', start), input.size());
        std::string argument = input.substr(start, end - start);
        if (argument == "-delayedstart" || argument == "-remotevtune")
            argument = "-q";
        check_addresses(argument);
        arguments.push_back(argument);
        start = end + 1;
    }
    AppEnv env;
    env.set_arguments(arguments);
    vko::startup::EntryState state;
    const vko::startup::ParsedOptions parsed = vko::startup::parse_options(env, state);
    using Outcome = vko::startup::ParsedOptions::Outcome;
    if (parsed.outcome == Outcome::NO_START_DIRECTORY)
        check(arguments.back() == "-d");
    if (parsed.outcome == Outcome::NO_CONTEXT_FILE)
        check(arguments.back() == "-o");
    return 0;
}

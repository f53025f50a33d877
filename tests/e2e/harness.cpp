#include "harness.h"

#include "platform/process.h"

namespace vko_e2e {

ServerRun run_server(const std::string &data_dir, const std::vector<std::string> &args, int timeout_seconds)
{
    std::vector<std::string> argv{VKO_SERVER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    vko::platform::ProcessOptions options;
    options.working_directory = data_dir;
    options.timeout_ms = timeout_seconds * 1000;
    vko::platform::ProcessResult r = vko::platform::run_capture(argv, options);
    ServerRun run;
    run.exit_code = r.exit_code;
    run.out = std::move(r.out);
    run.err = std::move(r.err);
    return run;
}

std::string test_data(const std::string &name)
{
    return std::string(VKO_TEST_DATA_DIR) + "/" + name;
}

} // namespace vko_e2e

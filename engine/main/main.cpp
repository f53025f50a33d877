// corvalen-server: the dedicated server's program entry.

#include "startup.h"

#include "application.h"
#include "progressindicator.h"
#include "render/nilrenderinterface.h"

namespace {

// The Application is made once; a quit (by a script, the console or
// SIGTERM/SIGINT) ends the frame loop and the services are released in order
// before the process exits with 0.
void run_application()
{
    auto *application = new vko::Application();
    NullProgressIndicator progress;
    application->init(progress);
    vko::startup::mark_engine_running();
    application->render_interface()->after_init();
    application->run();
    delete application;
}

} // namespace

int main(int argc, char **argv)
{
    vko::startup::run_protected(vko::startup::command_line(argc, argv), &run_application);
}

// corvalen-server: the dedicated server's program entry.

#include "startup.h"

int main(int argc, char **argv)
{
    // The Application takes over where the start-up ends; until it exists
    // the run ends there.
    vko::startup::run_protected(vko::startup::command_line(argc, argv), nullptr);
}

// A tool linked with the board's settings is set up from its environment
// before main() (env.cpp), and its outputs are ended at its exit.
#include <stdlib.h>

#include "env.h"
#include "env_outputs.h"

namespace {

struct Configure {
    Configure()
    {
        vboard::configure_from_env();
        on_exit(vboard::end_outputs_at_exit, nullptr);
    }
} configure_at_start;

}  // namespace

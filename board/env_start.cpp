// A program linked with the board's settings is set up from its environment
// before main() (env.cpp).
#include "env.h"

namespace {

struct Configure {
    Configure() { vboard::configure_from_env(); }
} configure_at_start;

}  // namespace

// The BOARD_* environment settings of programs on the virtual board (env.cpp).
#pragma once

namespace vboard {

// What each variable does and its default: hatmon-sim --help prints it.
extern const char ENV_HELP[];

}  // namespace vboard

// The BOARD_* environment settings of programs on the virtual board: one
// table (SETTINGS, env.cpp) from which the parser, --help and the check for
// unknown names all come. docs/board.md's table of the variables is tested
// against it.
#pragma once

#include <cstddef>
#include <string>

namespace vboard {

// What the settings build up before the board's files are opened (env.cpp).
struct Setup;

struct Setting {
    const char *name;           // BOARD_CLOCK
    const char *syntax;         // what follows the '=' in --help and docs/board.md: real|virtual
    const char *help;           // --help's description (wrapped by env_help)
    const char *shown_default;  // the default as --help and docs/board.md say it
    // The value taken when the variable is unset; nullptr: apply is not
    // called then.
    const char *unset;
    bool empty_is_a_value;  // an empty value is passed to apply as it is; else refused
    bool names_output;      // the value is a file the program writes
    // Sets the board (or the outputs) from the value; a bad value ends the
    // program through refuse_value.
    void (*apply)(const Setting &self, const std::string &value, Setup &setup);
};

extern const Setting SETTINGS[];
extern const size_t SETTING_COUNT;

// hatmon-sim --help prints it: each setting with its syntax, help and default.
std::string env_help();

// Sets the board up from the environment and starts the outputs
// (env_outputs.h): every file the run writes is created then. A malformed or
// empty value, one out of range, a BOARD_ variable of no such name or an
// output file that cannot be created ends the program with status 2 and a
// line on standard error.
void configure_from_env();

}  // namespace vboard

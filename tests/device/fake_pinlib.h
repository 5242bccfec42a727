// A stand-in for the pin library that records every call the device layer
// makes, in order, and answers as a test tells it to. Linked instead of
// hatmon_pinlib; the OS seam still comes from the virtual board.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace fakepin {

struct Call {
    std::string fn;           // the library function's name
    int a = 0, b = 0, c = 0;  // its arguments in order (unused ones 0)
};

// Every call since reset(), in order.
std::vector<Call> &calls();
// Calls to one function.
size_t count(const std::string &fn);

// Results handed out, first in first out; an empty queue gives the default.
extern std::deque<int> write_results;  // wiringPiI2CWrite and WriteReg8, default 0
extern std::deque<int> read_results;   // the three reads, default 0
extern int digital_read_result;        // default 0

// Called at the end of every recorded call, after it was recorded.
extern std::function<void(const Call &)> on_call;

// wiringPiI2CSetup hands out a descriptor of the board (a real open, so that
// the device layer's closes can be counted); wiringPiSetupGpio succeeds.

void reset();

}  // namespace fakepin

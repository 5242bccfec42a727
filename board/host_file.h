// The board's own files on the host (the trace, the call log, the report, the
// pictures). A process started with standard output closed would otherwise
// give one of them descriptor 1, and its console lines would land in it.
#pragma once

#include <cstdio>

namespace vboard {

// fopen(3) for writing, truncating, with a descriptor of 3 or above.
std::FILE *host_create(const char *path, const char *mode);

}  // namespace vboard

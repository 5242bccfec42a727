// A folder of the test process's own under the temporary folder, made on
// first use and removed when the process exits: suites of two clones run at
// once on one host, and ctest runs cases side by side, so no file a test
// writes may have a name another run could pick too.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace scratch {

struct Folder {
    std::string path;
    pid_t owner = 0;
    Folder()
    {
        std::string tmpl = ::testing::TempDir() + "hatmon-test-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr)
            throw std::runtime_error("mkdtemp " + tmpl + " failed");
        path = tmpl;
        owner = getpid();
    }
    ~Folder()
    {
        // A forked child that exits normally leaves its parent's folder alone.
        if (getpid() != owner) return;
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

inline const std::string &dir()
{
    static const Folder folder;
    return folder.path;
}

// DIR/name; name may not hold a slash unless the test makes the folders.
inline std::string path(const std::string &name)
{
    return dir() + "/" + name;
}

}  // namespace scratch

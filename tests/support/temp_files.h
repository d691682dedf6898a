// Paths for files a test writes into the test temporary folder. CTest runs
// every test case as its own process, so each name carries the process id,
// and every path handed out here is removed when the process exits, so that
// repeated test runs leave nothing behind in the temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace temp_files_detail {

// Never destroyed, so the exit handler can still walk it after static
// destructors have run.
inline std::vector<std::string> &paths() {
    static std::vector<std::string> *list = new std::vector<std::string>();
    return *list;
}

inline void remove_all() {
    for (const std::string &path : paths()) std::remove(path.c_str());
}

}  // namespace temp_files_detail

// testing::TempDir() + stem + "_" + pid + extension, removed at exit.
inline std::string temp_file_path(const std::string &stem, const std::string &extension) {
    static const bool hooked = [] {
        temp_files_detail::paths();
        return std::atexit(temp_files_detail::remove_all) == 0;
    }();
    (void)hooked;
    const std::string path = testing::TempDir() + stem + "_" + std::to_string(getpid()) + extension;
    temp_files_detail::paths().push_back(path);
    return path;
}

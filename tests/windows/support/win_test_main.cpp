// Test entry of the Windows suite. The library's configuration lives in the shell's
// application-data folder, which every test process shares: the suite runs one process at a
// time, and each starts without the library's folder.
#include <gtest/gtest.h>

#include <string>

#include <windows.h>

#include "test_support.h"

namespace {

void remove_tree(const std::string &path) {
    WIN32_FIND_DATAA e;
    HANDLE h = FindFirstFileA((path + "\\*").c_str(), &e);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string name = e.cFileName;
            if (name == "." || name == "..") continue;
            std::string child = path + "\\" + name;
            if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(child);
            else
                DeleteFileA(child.c_str());
        } while (FindNextFileA(h, &e));
        FindClose(h);
    }
    RemoveDirectoryA(path.c_str());
}

} // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests must not touch the folder of a test that runs meanwhile.
    if (!testing::GTEST_FLAG(list_tests)) remove_tree(testsupport::config_home() + "\\Morlint");
    return RUN_ALL_TESTS();
}

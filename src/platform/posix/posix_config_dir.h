// Pieces of the configuration base directory shared by Linux and macOS.
#pragma once

#include <cstddef>

// $HOME when set, else the password database entry of the current user.
bool posix_home_dir(char *buf, size_t size);

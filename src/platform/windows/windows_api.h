// The Windows headers for the platform layer. Their C GetTickCount is renamed while they are
// read, so that the library's own GetTickCount (platform.h) can be declared beside them.
#pragma once

#define GetTickCount windows_GetTickCount
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#undef GetTickCount

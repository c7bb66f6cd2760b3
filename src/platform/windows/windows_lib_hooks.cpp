#include "platform/lib_hooks.h"

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) library_loaded(module);
    if (reason == DLL_PROCESS_DETACH) library_unloading();
    return TRUE;
}

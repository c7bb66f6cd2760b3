// The DLL entry point. It only keeps the module handle: the rest of the start-up asks the shell
// for folders, which is not safe under the loader lock, so the first exported call does it.
// On a dynamic unload (no reserved pointer) the library removes what points into its code; at
// process exit nothing is done, since the other threads are already gone.
#include "platform/lib_hooks.h"

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) library_loaded(module);
    if (reason == DLL_PROCESS_DETACH && !reserved) library_unloading();
    return TRUE;
}

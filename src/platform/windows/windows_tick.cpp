#include "platform/windows/windows_api.h"

#include "platform/tick.h"

uint32_t GetTickCount() {
    // The same counter as the system's GetTickCount, which the headers' renaming hides here.
    return static_cast<uint32_t>(GetTickCount64());
}

uint32_t steady_now_us() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f.QuadPart;
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    int64_t seconds = now.QuadPart / frequency;
    int64_t rest = now.QuadPart % frequency;
    return static_cast<uint32_t>(seconds * 1000000 + rest * 1000000 / frequency);
}

/*
 * Allocates each thread's work areas on the heap at the thread's first call.
 */
#include "link/scratch.h"

#include <memory>

ThreadScratch &thread_scratch() {
    thread_local std::unique_ptr<ThreadScratch> areas;
    if (!areas) areas.reset(new ThreadScratch);
    return *areas;
}

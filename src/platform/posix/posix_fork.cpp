/*
 * Passes the prepare, parent and child hooks to pthread_atfork, which runs them around each fork.
 */
#include "platform/fork.h"

#include <pthread.h>

void fork_hooks_install(void (*prepare)(), void (*parent)(), void (*child)()) {
    pthread_atfork(prepare, parent, child);
}

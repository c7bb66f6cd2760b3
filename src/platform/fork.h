// Hooks around fork(), for state that a child must find unlocked.
#pragma once

// prepare runs in the forking thread before the fork, parent and child after it in each
// process. Where there is no fork (Windows) nothing is installed. On Linux the C library drops
// the hooks when the library is unloaded.
void fork_hooks_install(void (*prepare)(), void (*parent)(), void (*child)());

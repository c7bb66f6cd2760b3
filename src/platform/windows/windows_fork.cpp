/*
 * Accepts three fork hooks and does nothing with them.
 */
#include "platform/fork.h"

void fork_hooks_install(void (*)(), void (*)(), void (*)()) {}

#include "platform/console.h"

// Log lines never carry colour codes on Windows.
bool stream_is_terminal(FILE *) {
    return false;
}

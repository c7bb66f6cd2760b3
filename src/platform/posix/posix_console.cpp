/*
 * Tells whether a stdio stream is attached to a terminal; false for a null stream.
 */
#include "platform/console.h"

#include <unistd.h>

bool stream_is_terminal(FILE *stream) {
    return stream && isatty(fileno(stream));
}

// Terminal detection for coloured log lines.
#pragma once

#include <cstdio>

// True when the stream writes to a terminal that takes colour codes.
bool stream_is_terminal(FILE *stream);

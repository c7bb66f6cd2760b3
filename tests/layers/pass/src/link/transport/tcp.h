#pragma once

#include <sys/socket.h>

#include "common/text.h"

#pragma once

#include "link/link.h"
#include "link/transport/tcp.h"

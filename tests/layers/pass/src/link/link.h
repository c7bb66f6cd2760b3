#pragma once

#include <link/transport/tcp.h>

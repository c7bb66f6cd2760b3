#pragma once

#include <j2534vk/j2534vk.h>

#include "link/ops/write.h"
#include "version.h"

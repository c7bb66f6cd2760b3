#include "link/ops/write.h"

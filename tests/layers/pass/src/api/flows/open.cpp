#include "api/registry.h"
#include "link/link.h"

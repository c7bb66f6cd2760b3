#include "link/link.h"

#include <api/registry.h>

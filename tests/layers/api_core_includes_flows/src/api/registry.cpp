#include "api/flows/open.h"

#include <link/link.h>

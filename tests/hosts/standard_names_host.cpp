// The standard-names host, compiled as C++.
#include "standard_names_host.c"

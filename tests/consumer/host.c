/* A host built against an installed library: opens the device named on the command line and
   prints the versions. */
#include <j2534vk/j2534vk.h>
#include <stdio.h>

int main(int argc, char **argv) {
    uint32_t id = 0;
    char fw[80], dll[80], api[80];
    if (argc != 2) return 2;
    if (PassThruOpen(argv[1], &id) != STATUS_NOERROR) return 1;
    if (PassThruReadVersion(id, fw, dll, api) != STATUS_NOERROR) return 1;
    printf("dll %s api %s\n", dll, api);
    return PassThruClose(id) == STATUS_NOERROR ? 0 : 1;
}

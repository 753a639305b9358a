/* version_probe: the C API through the installed shared library, from C99. Prints the version
 * the program was built against and the one the library reports; exit status 0 when they are the
 * same. */
#include <stdio.h>

#include "client/match_transport.h"

int main(void) {
    printf("built against %d.%d.%d, running %s\n", MATCH_TRANSPORT_VERSION_MAJOR,
           MATCH_TRANSPORT_VERSION_MINOR, MATCH_TRANSPORT_VERSION_PATCH, mt_version_string());
    return mt_version() == MATCH_TRANSPORT_VERSION ? 0 : 1;
}

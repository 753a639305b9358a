/* The C API's header, compiled as C99 with every warning an error (tests/CMakeLists.txt): it
 * must stay C. */
#include "client/match_transport.h"

int match_transport_header_is_c99(void);

int match_transport_header_is_c99(void) {
    mt_address address = {0, 0};
    mt_connection_stats stats;
    stats.bytes_sent = 0;
    return (int)sizeof address + (int)stats.bytes_sent + MT_CHANNEL_COUNT + MT_ERROR_NO_MESSAGE;
}

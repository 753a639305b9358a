#include "client/match_transport.h"

#define MT_TEXT(x) #x
#define MT_VERSION_TEXT(major, minor, patch) MT_TEXT(major) "." MT_TEXT(minor) "." MT_TEXT(patch)

extern "C" {

uint32_t mt_version(void) {
    return MATCH_TRANSPORT_VERSION;
}

const char* mt_version_string(void) {
    return MT_VERSION_TEXT(MATCH_TRANSPORT_VERSION_MAJOR, MATCH_TRANSPORT_VERSION_MINOR,
                           MATCH_TRANSPORT_VERSION_PATCH);
}

}  // extern "C"

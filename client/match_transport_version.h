#ifndef MATCH_TRANSPORT_VERSION_H
#define MATCH_TRANSPORT_VERSION_H
/* The version of the transport library, libmatch_transport. The major number is the ABI's: it is
 * the shared library's SONAME (libmatch_transport.so.MAJOR) and changes only with a change that
 * breaks a program built against an earlier release (docs/VERSIONING.md). The build reads these
 * three lines; mt_version() reports the version of the library a program runs with. */
#define MATCH_TRANSPORT_VERSION_MAJOR 1
#define MATCH_TRANSPORT_VERSION_MINOR 0
#define MATCH_TRANSPORT_VERSION_PATCH 0

/* One number for comparisons: 0x010203 is 1.2.3. */
#define MATCH_TRANSPORT_VERSION                                                     \
    ((MATCH_TRANSPORT_VERSION_MAJOR << 16) | (MATCH_TRANSPORT_VERSION_MINOR << 8) | \
     MATCH_TRANSPORT_VERSION_PATCH)

#endif

#ifndef MATCH_TRANSPORT_H
#define MATCH_TRANSPORT_H
/**
 * @file match_transport.h
 * @brief The transport's C API: a peer behind an opaque handle, for any engine and any language
 * that can call C.
 *
 * C99, and no C++ type crosses it. Everything it hands out is either a plain value, a string
 * that lives as long as the library, or a handle that goes back through the library's own
 * release call (mt_peer_destroy, mt_message_release); the caller never frees anything itself.
 * Link libmatch_transport.so (`pkg-config --cflags --libs match-transport`).
 */

#include <stddef.h>
#include <stdint.h>

#include "client/match_transport_version.h"

/** Marks what the shared library exports; everything else in it is hidden. */
#if defined(__GNUC__) || defined(__clang__)
#define MT_API __attribute__((visibility("default")))
#else
#define MT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The version of the library the program runs with, as MATCH_TRANSPORT_VERSION numbers it
 * ((major << 16) | (minor << 8) | patch). A program built against major M runs with any
 * library of major M and the same or a later minor.
 */
MT_API uint32_t mt_version(void);

/** The same version as text, "1.0.0"; the string lives as long as the library. */
MT_API const char* mt_version_string(void);

#ifdef __cplusplus
}
#endif

#endif

/* SPDX-License-Identifier: MIT */
/* What trelk.h and trelk_c.h share: the version of the headers, and
 * TRELK_API, the mark of what libtrelk exports (their declarations, and
 * nothing else: the library is built with its other names hidden). */
#ifndef TRELK_TRELK_COMMON_H
#define TRELK_TRELK_COMMON_H

/* The version of these headers; trelk_version() (trelk::Version()) gives
 * that of the library the program runs with. */
#define TRELK_VERSION_MAJOR 1
#define TRELK_VERSION_MINOR 0
#define TRELK_VERSION_PATCH 0

#ifndef TRELK_API
#if defined(__GNUC__) || defined(__clang__)
#define TRELK_API __attribute__((visibility("default")))
#else
#define TRELK_API
#endif
#endif

#endif /* TRELK_TRELK_COMMON_H */

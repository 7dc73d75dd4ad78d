/* SPDX-License-Identifier: MIT */
/* TRELK_API marks what libtrelk exports: the declarations of trelk.h and
 * trelk_c.h, and nothing else (the library is built with its other names
 * hidden). */
#ifndef TRELK_TRELK_EXPORT_H
#define TRELK_TRELK_EXPORT_H

#ifndef TRELK_API
#if defined(__GNUC__) || defined(__clang__)
#define TRELK_API __attribute__((visibility("default")))
#else
#define TRELK_API
#endif
#endif

#endif /* TRELK_TRELK_EXPORT_H */

/* vesk_api.h: marks the functions a shared library of this system exports. Every library is built with
 * hidden visibility and a version script, so that only its documented C interface reaches an application;
 * a function declared with VESK_API in a public header is part of that interface. */
#ifndef VESK_VESK_API_H
#define VESK_VESK_API_H

#if defined(__GNUC__) || defined(__clang__)
#define VESK_API __attribute__((visibility("default")))
#else
#define VESK_API
#endif

#endif

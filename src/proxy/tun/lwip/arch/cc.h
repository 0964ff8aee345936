/*
 * Fits lwIP to this platform: it fixes the byte order, routes random numbers and failed assertions
 * to functions the wrapper supplies, and turns diagnostic output into nothing, so its arguments
 * are not even evaluated.
 */
#ifndef ORSAN_LWIP_ARCH_CC_H
#define ORSAN_LWIP_ARCH_CC_H

#include <stdint.h>
#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Both targets are little-endian x86-64. */
#ifndef BYTE_ORDER
#define BYTE_ORDER 1234
#endif
#ifndef LITTLE_ENDIAN
#define LITTLE_ENDIAN 1234
#endif
#ifndef BIG_ENDIAN
#define BIG_ENDIAN 4321
#endif

/* Supplied by the netstack wrapper. */
uint32_t orsan_lwip_rand(void);
void orsan_lwip_assert(const char* message, const char* file, int line);

#define LWIP_RAND() orsan_lwip_rand()
#define LWIP_PLATFORM_DIAG(x) do { } while (0)
#define LWIP_PLATFORM_ASSERT(x) orsan_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_NO_CTYPE_H 0

#ifdef __cplusplus
}
#endif

#endif

/* Stand-in, written for this project: the few CoreFoundation interfaces the serial port listing
   uses, for builds without the system SDK. Declarations only; the system framework provides
   them. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const void *CFTypeRef;
typedef const struct __CFString *CFStringRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef struct __CFDictionary *CFMutableDictionaryRef;
typedef unsigned long CFTypeID;
typedef long CFIndex;
typedef uint32_t CFStringEncoding;
typedef unsigned char Boolean;

#define kCFStringEncodingUTF8 ((CFStringEncoding)0x08000100)

/* A compile-time constant string, made by the compiler. */
#define CFSTR(text) ((CFStringRef)__builtin___CFStringMakeConstantString("" text ""))

extern const CFAllocatorRef kCFAllocatorDefault;

CFTypeID CFGetTypeID(CFTypeRef object);
CFTypeID CFStringGetTypeID(void);
void CFRelease(CFTypeRef object);
void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void *key, const void *value);
Boolean CFStringGetCString(CFStringRef text, char *buffer, CFIndex size, CFStringEncoding encoding);

#ifdef __cplusplus
}
#endif

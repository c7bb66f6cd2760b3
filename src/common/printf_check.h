// Compiler checks of printf-style formats. mingw's "printf" means the Microsoft dialect, while
// the library formats with the C99 one (__USE_MINGW_ANSI_STDIO), so it asks for gnu_printf there.
#pragma once

#if defined(__MINGW32__)
#define PRINTF_CHECK(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#else
#define PRINTF_CHECK(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

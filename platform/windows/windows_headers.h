// <windows.h> for the library's Windows files. winerror.h defines
// ERROR_NOT_SUPPORTED as a number, which would rewrite the library's error
// descriptor of that name; the macro is dropped.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef ERROR_NOT_SUPPORTED

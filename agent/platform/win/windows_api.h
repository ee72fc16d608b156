#pragma once
// The one way into <windows.h> for the Windows back-end: no min/max macros to clash with
// the standard library, and none of the rarely used parts that slow every compile.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

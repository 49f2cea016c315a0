/*
 * callerWin32.cpp --
 *
 *    The module holding an address, from the loader: the DLL or program whose
 *    image contains it.
 */

#include <windows.h>

#include "orvokitCaller.h"

bool OrvokitModulePathOf(const void *address, char *path, size_t size) {
   HMODULE module = nullptr;
   if (!GetModuleHandleExA(
           GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
           static_cast<LPCSTR>(address), &module)) {
      return false;
   }
   if (size == 0 || size > MAXDWORD) {
      return false;
   }
   DWORD length = GetModuleFileNameA(module, path, static_cast<DWORD>(size));
   /* A path cut to the buffer answers the full size (and before Vista no NUL). */
   if (length == 0 || length >= size) {
      return false;
   }
   return true;
}

/*
 * callerPosix.cpp --
 *
 *    The module holding an address, from the dynamic linker's records.
 */

#include <dlfcn.h>
#include <string.h>

#include <glib.h>

#include "orvokitCaller.h"

bool OrvokitModulePathOf(const void *address, char *path, size_t size) {
   Dl_info info;
   if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
      return false;
   }
   g_strlcpy(path, info.dli_fname, size);
   return true;
}

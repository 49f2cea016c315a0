/*
 * logText.cpp --
 *
 *    A plug-in's message converted from the machine's ANSI code page to
 *    UTF-8, through the Windows operations: the real conversion on Windows,
 *    the simulated machine's code page elsewhere.
 */

#include "logText.h"

#include <limits.h>
#include <string.h>

#include <glib.h>

#include <vector>

#include "win/winapi.h"

char *GxAnsiToUtf8(const char *message) {
   size_t length = strlen(message);
   if (length == 0 || length > static_cast<size_t>(INT_MAX)) {
      return length == 0 ? g_strdup("") : nullptr;
   }
   int count = static_cast<int>(length);
   int units = win::MultiByteToWideChar(win::CP_ACP, 0, message, count, nullptr, 0);
   if (units <= 0) {
      return nullptr;
   }
   std::vector<win::WCHAR> wide(static_cast<size_t>(units));
   if (win::MultiByteToWideChar(win::CP_ACP, 0, message, count, wide.data(), units) != units) {
      return nullptr;
   }
   /* An unpaired surrogate cannot come from a code page; GLib refuses one. */
   return g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(wide.data()), units, nullptr, nullptr,
                          nullptr);
}

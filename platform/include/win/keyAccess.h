/*
 * keyAccess.h --
 *
 *    The rights a registry key's handle holds for the access asked when it
 *    was opened: the generic rights and MAXIMUM_ALLOWED mapped to the key's
 *    own, as Windows maps them for a key the caller may use fully; the view
 *    bits are no right. The simulated machine and the check's overlay check
 *    a value call against it alike.
 */

#ifndef WIN_KEYACCESS_H
#define WIN_KEYACCESS_H

#include "win/winapi.h"

namespace win {

/* Rights beyond the few the calls name (winapi.h), as Windows numbers them. */
namespace rights {
constexpr DWORD kKeyAllAccess = 0xF003F;
constexpr DWORD kGenericRead = 0x80000000u;
constexpr DWORD kGenericWrite = 0x40000000u;
constexpr DWORD kGenericExecute = 0x20000000u;
constexpr DWORD kGenericAll = 0x10000000u;
constexpr DWORD kMaximumAllowed = 0x02000000u;
}  // namespace rights

inline DWORD MapKeyAccess(REGSAM access) {
   using namespace rights;
   DWORD mapped = access & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
   if ((access & (kGenericRead | kGenericExecute)) != 0) {
      mapped |= KEY_READ;
   }
   if ((access & kGenericWrite) != 0) {
      mapped |= KEY_WRITE;
   }
   if ((access & (kGenericAll | kMaximumAllowed)) != 0) {
      mapped |= kKeyAllAccess;
   }
   return mapped;
}

}  // namespace win

#endif /* WIN_KEYACCESS_H */

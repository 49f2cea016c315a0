/*
 * value.h --
 *
 *    A registry value as the registry stores it, for the simulated
 *    machine's control API, the check and the tests alike.
 */

#ifndef WIN_VALUE_H
#define WIN_VALUE_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "win/winapi.h"

namespace win {

/* Its type and the bytes Windows stores (strings in UTF-16LE). */
struct Value {
   DWORD type = REG_NONE;
   std::vector<uint8_t> data;

   bool operator==(const Value &other) const {
      return type == other.type && data == other.data;
   }
   bool operator!=(const Value &other) const {
      return !(*this == other);
   }
};

/* Whether values of type hold text (UTF-16 as stored, ANSI through the ANSI calls). */
inline bool IsStringType(DWORD type) {
   return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

/*
 * A value of storedType as RegQueryValueExA (wide false) or W answers it,
 * from the needed bytes it has for that call (text already converted to
 * ANSI for the first): the type, the byte count, ERROR_MORE_DATA when data
 * has less room. Both append a NUL that the string lacks where the buffer
 * has room, without counting it; an empty one gets none (as Wine answers).
 */
inline LONG AnswerValue(DWORD storedType, const uint8_t *bytes, DWORD needed, bool wide,
                        DWORD *type, BYTE *data, DWORD *size) {
   bool text = IsStringType(storedType);
   if (type != nullptr) {
      *type = storedType;
   }
   if (data != nullptr) {
      if (*size < needed) {
         *size = needed;
         return ERROR_MORE_DATA;
      }
      if (needed > 0) {
         memcpy(data, bytes, needed);
      }
      if (text && !wide && needed > 0 && needed < *size && bytes[needed - 1] != '\0') {
         data[needed] = '\0';
      }
      if (text && wide && needed >= 2 && needed + 2 <= *size &&
          (bytes[needed - 2] | bytes[needed - 1]) != 0) {
         data[needed] = 0;
         data[needed + 1] = 0;
      }
   }
   if (size != nullptr) {
      *size = needed;
   }
   return ERROR_SUCCESS;
}

}  // namespace win

#endif /* WIN_VALUE_H */

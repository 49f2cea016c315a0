/*
 * value.h --
 *
 *    A registry value as the registry stores it, for the simulated
 *    machine's control API, the check and the tests alike.
 */

#ifndef WIN_VALUE_H
#define WIN_VALUE_H

#include <cstdint>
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

}  // namespace win

#endif /* WIN_VALUE_H */

/*
 * valueText.h --
 *
 *    A registry value's data as one line of text, the way winetool prints a
 *    dump and the scenario runner reads it back: strings as their UTF-16
 *    units between quotes (NULs shown as \0, '\\' and '"' escaped, anything
 *    outside printable ASCII as \uXXXX), every other type in hex. Shared by
 *    the Windows tool and the Linux runner, so the two cannot drift apart.
 */

#ifndef SCRIBANT_TESTS_VALUETEXT_H
#define SCRIBANT_TESTS_VALUETEXT_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace valuetext {

/* REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ, by their Windows numbers. */
inline bool IsStringType(uint32_t type) {
   return type == 1 || type == 2 || type == 7;
}

inline std::string Shown(uint32_t type, const std::vector<uint8_t> &data) {
   char part[16];
   std::string shown;
   if (IsStringType(type) && data.size() % 2 == 0) {
      shown = "\"";
      for (size_t i = 0; i < data.size(); i += 2) {
         unsigned unit = data[i] | (data[i + 1] << 8);
         if (unit == 0) {
            shown += "\\0";
         } else if (unit == '\\' || unit == '"') {
            shown += '\\';
            shown += static_cast<char>(unit);
         } else if (unit >= 0x20 && unit < 0x7f) {
            shown += static_cast<char>(unit);
         } else {
            snprintf(part, sizeof part, "\\u%04x", unit);
            shown += part;
         }
      }
      return shown + "\"";
   }
   shown = "hex:";
   for (size_t i = 0; i < data.size(); i++) {
      snprintf(part, sizeof part, i == 0 ? "%02x" : ",%02x", data[i]);
      shown += part;
   }
   return shown;
}

}  // namespace valuetext

#endif /* SCRIBANT_TESTS_VALUETEXT_H */

/*
 * text.cpp --
 *
 *    Text as Windows converts it: ANSI is Windows-1252, registry strings
 *    are UTF-16LE, names held in UTF-8; and the fold under which names
 *    compare without regard to case.
 */

#include <glib.h>

#include "machine.h"

namespace winsim {
namespace detail {

namespace {

/* Windows-1252 0x80..0x9F; the five bytes it leaves undefined map to the C1 controls. */
const uint16_t kHigh1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

uint16_t UnitOfAnsi(uint8_t byte) {
   return byte >= 0x80 && byte < 0xA0 ? kHigh1252[byte - 0x80] : byte;
}

void AppendUtf8(std::string *out, gunichar c) {
   char buffer[8];
   int n = g_unichar_to_utf8(c, buffer);
   out->append(buffer, n);
}

/* The character at *p, stepping over it; false (stepping one byte) when it is not UTF-8. */
bool NextChar(const char **p, const char *end, gunichar *c) {
   if (**p == '\0') {
      *c = 0;
      (*p)++;
      return true;
   }
   *c = g_utf8_get_char_validated(*p, end - *p);
   if (*c == static_cast<gunichar>(-1) || *c == static_cast<gunichar>(-2)) {
      (*p)++;
      return false;
   }
   *p = g_utf8_next_char(*p);
   return true;
}

}  // namespace

uint8_t AnsiOfUnit(uint32_t unit, bool *lacking) {
   if (lacking != nullptr) {
      *lacking = false;
   }
   if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
      return static_cast<uint8_t>(unit);
   }
   for (int i = 0; i < 32; i++) {
      if (kHigh1252[i] == unit) {
         return static_cast<uint8_t>(0x80 + i);
      }
   }
   uint8_t fit = BestFit1252(unit);
   if (fit != 0) {
      return fit;
   }
   if (lacking != nullptr) {
      *lacking = true;
   }
   return '?';
}

std::string AnsiToUtf8(const std::string &ansi) {
   std::string out;
   for (unsigned char byte : ansi) {
      AppendUtf8(&out, UnitOfAnsi(byte));
   }
   return out;
}

std::string Utf8ToAnsi(const std::string &utf8) {
   std::string out;
   const char *p = utf8.data();
   const char *end = p + utf8.size();
   while (p < end) {
      gunichar c;
      out += NextChar(&p, end, &c) ? static_cast<char>(AnsiOfUnit(c)) : '?';
   }
   return out;
}

std::vector<uint8_t> AnsiToUtf16(const char *ansi, size_t length) {
   std::vector<uint8_t> out;
   out.reserve(length * 2);
   for (size_t i = 0; i < length; i++) {
      uint16_t unit = UnitOfAnsi(static_cast<uint8_t>(ansi[i]));
      out.push_back(static_cast<uint8_t>(unit & 0xFF));
      out.push_back(static_cast<uint8_t>(unit >> 8));
   }
   return out;
}

std::string Utf16ToAnsi(const std::vector<uint8_t> &utf16) {
   std::string out;
   for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
      out += static_cast<char>(AnsiOfUnit(utf16[i] | (utf16[i + 1] << 8)));
   }
   return out;
}

bool Utf8ToUtf16(const std::string &utf8, std::vector<uint8_t> *utf16) {
   utf16->clear();
   const char *p = utf8.data();
   const char *end = p + utf8.size();
   while (p < end) {
      gunichar c;
      if (!NextChar(&p, end, &c)) {
         return false;
      }
      auto put = [utf16](uint32_t unit) {
         utf16->push_back(static_cast<uint8_t>(unit & 0xFF));
         utf16->push_back(static_cast<uint8_t>(unit >> 8));
      };
      if (c >= 0x10000) {
         put(0xD800 + ((c - 0x10000) >> 10));
         put(0xDC00 + ((c - 0x10000) & 0x3FF));
      } else {
         put(c);
      }
   }
   return true;
}

bool Utf16ToUtf8(const uint16_t *units, size_t count, std::string *utf8, size_t *unitsRead) {
   utf8->clear();
   size_t i = 0;
   while (i < count) {
      uint32_t c = units[i];
      if (c >= 0xD800 && c < 0xDC00) {
         if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] >= 0xE000) {
            *unitsRead = i;
            return false;
         }
         c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
         i++;
      } else if (c >= 0xDC00 && c < 0xE000) {
         *unitsRead = i;
         return false;
      }
      AppendUtf8(utf8, c);
      i++;
   }
   *unitsRead = i;
   return true;
}

std::string Fold(const std::string &utf8) {
   std::string out;
   const char *p = utf8.data();
   const char *end = p + utf8.size();
   while (p < end) {
      const char *start = p;
      gunichar c;
      if (NextChar(&p, end, &c)) {
         AppendUtf8(&out, g_unichar_toupper(c));
      } else {
         out += g_ascii_toupper(*start);
      }
   }
   return out;
}

std::string FoldAnsi(const std::string &ansi) {
   return Fold(AnsiToUtf8(ansi));
}

}  // namespace detail
}  // namespace winsim

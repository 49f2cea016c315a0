/*
 * text.cpp --
 *
 *    Text as Windows converts it: ANSI in the machine's code page (tables
 *    taken from Wine, codePageData.cpp), registry strings in UTF-16LE,
 *    names held in UTF-8; and the fold under which names compare without
 *    regard to case.
 */

#include <glib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "machine.h"
#include "win/upcase.h"

namespace winsim {
namespace detail {

namespace {

/* A code page's tables, unpacked once on first use. */
struct CodePage {
   const CodePageData *data = nullptr;
   uint16_t single[256] = {};
   int16_t leadIndex[256] = {}; /* -1: no lead byte */
   uint16_t defaultUnit = 0;    /* of a lead byte without its trail */
   std::vector<uint16_t> pairs; /* leadIndex * 256 + trail */
   std::vector<uint16_t> ansi;  /* by unit: code + 1, or 0 for none */
   bool asciiSame = false;      /* every byte below 0x80 is the unit of that value */
   bool asciiBack = false;      /* and every unit below 0x80 the byte of that value */
   bool hasLeads = false;
   /* Of a page whose every unit has one byte: that byte, or the default character; else empty. */
   std::vector<uint8_t> byteOf;
};

int Letter(char c) {
   if (c >= 'A' && c <= 'Z') {
      return c - 'A';
   }
   if (c >= 'a' && c <= 'z') {
      return c - 'a' + 26;
   }
   if (c >= '0' && c <= '9') {
      return c - '0' + 52;
   }
   return c == '-' ? 62 : 63;
}

uint32_t ReadVarint(const char **p) {
   uint32_t n = 0;
   int shift = 0;
   for (;;) {
      int c = Letter(*(*p)++);
      n |= static_cast<uint32_t>(c & 0x1F) << shift;
      shift += 5;
      if ((c & 0x20) == 0) {
         return n;
      }
   }
}

void Unpack(const CodePageData &data, CodePage *page) {
   page->data = &data;
   std::fill(std::begin(page->leadIndex), std::end(page->leadIndex), -1);
   int leads = 0;
   for (size_t r = 0; r < data.leadRangeCount; r++) {
      for (int b = data.leadRanges[r][0]; b <= data.leadRanges[r][1]; b++) {
         page->leadIndex[b] = static_cast<int16_t>(leads++);
      }
   }
   std::vector<uint16_t> units;
   units.reserve(256 + leads * 256);
   const char *p = data.units;
   int32_t prev = -1;
   while (units.size() < 256 + static_cast<size_t>(leads) * 256) {
      uint32_t n = ReadVarint(&p);
      uint32_t count = n >> 2;
      switch (n & 3) {
         case 0:
            for (uint32_t i = 0; i < count; i++) {
               units.push_back(static_cast<uint16_t>(++prev));
            }
            break;
         case 1:
            units.insert(units.end(), count, static_cast<uint16_t>(prev));
            break;
         default: {
            int32_t step = count % 2 == 0 ? static_cast<int32_t>(count / 2)
                                          : -static_cast<int32_t>((count + 1) / 2);
            prev = prev + 1 + step;
            units.push_back(static_cast<uint16_t>(prev));
            break;
         }
      }
   }
   std::copy(units.begin(), units.begin() + 256, page->single);
   page->pairs.assign(units.begin() + 256, units.end());
   page->defaultUnit = leads > 0 ? page->pairs[0] : 0;

   /* Each unit's first code, single bytes first; then the exceptions. */
   page->ansi.assign(0x10000, 0);
   for (int b = 0; b < 256; b++) {
      if (page->leadIndex[b] < 0 && page->ansi[page->single[b]] == 0) {
         page->ansi[page->single[b]] = static_cast<uint16_t>(b + 1);
      }
   }
   for (int b = 0; b < 256; b++) {
      for (int t = 1; page->leadIndex[b] >= 0 && t < 256; t++) {
         uint16_t unit = page->pairs[page->leadIndex[b] * 256 + t];
         if (page->ansi[unit] == 0) {
            page->ansi[unit] = static_cast<uint16_t>((b << 8 | t) + 1);
         }
      }
   }
   int32_t unit = -1;
   for (const char *e = data.exceptions; *e != '\0';) {
      unit += static_cast<int32_t>(ReadVarint(&e)) + 1;
      page->ansi[unit] = static_cast<uint16_t>(ReadVarint(&e));
   }
   page->hasLeads = leads > 0;
   page->asciiSame = true;
   page->asciiBack = true;
   for (int b = 0; b < 0x80; b++) {
      page->asciiSame = page->asciiSame && page->leadIndex[b] < 0 && page->single[b] == b;
      page->asciiBack = page->asciiBack && page->ansi[b] == b + 1;
   }
   page->asciiBack = page->asciiBack && page->asciiSame;
   bool oneByte = true;
   for (uint32_t u = 0; u < 0x10000 && oneByte; u++) {
      oneByte = page->ansi[u] <= 0x100;
   }
   if (oneByte) {
      page->byteOf.resize(0x10000);
      for (uint32_t u = 0; u < 0x10000; u++) {
         page->byteOf[u] =
             page->ansi[u] == 0 ? data.defaultChar : static_cast<uint8_t>(page->ansi[u] - 1);
      }
   }
}

/*
 * The units of bytes in a page without lead bytes, each byte's own looked
 * up, put at out as the host holds them (little-endian, as the words of
 * units here assume): eight at a time, four units to a word.
 */
void SingleUnits(const CodePage &page, const uint8_t *bytes, size_t length, void *out) {
   uint8_t *put = static_cast<uint8_t *>(out);
   const uint16_t *single = page.single;
   const uint8_t *end = bytes + length;
   for (; end - bytes >= 8; bytes += 8, put += 16) {
      uint64_t word;
      memcpy(&word, bytes, sizeof word);
      uint64_t low = static_cast<uint64_t>(single[word & 0xFF]) |
                     static_cast<uint64_t>(single[(word >> 8) & 0xFF]) << 16 |
                     static_cast<uint64_t>(single[(word >> 16) & 0xFF]) << 32 |
                     static_cast<uint64_t>(single[(word >> 24) & 0xFF]) << 48;
      uint64_t high = static_cast<uint64_t>(single[(word >> 32) & 0xFF]) |
                      static_cast<uint64_t>(single[(word >> 40) & 0xFF]) << 16 |
                      static_cast<uint64_t>(single[(word >> 48) & 0xFF]) << 32 |
                      static_cast<uint64_t>(single[word >> 56]) << 48;
      memcpy(put, &low, sizeof low);
      memcpy(put + 8, &high, sizeof high);
   }
   for (; bytes < end; bytes++, put += 2) {
      memcpy(put, &single[*bytes], sizeof(uint16_t));
   }
}

/*
 * Runs of ASCII taken eight bytes (four UTF-16 units) at a time: a word's
 * bytes are all below 0x80 when none has its high bit.
 */
constexpr uint64_t kHighBits = 0x8080808080808080ull;
constexpr uint64_t kUnitHighBits = 0xFF80FF80FF80FF80ull; /* four little-endian units */

uint64_t Word(const uint8_t *bytes) {
   uint64_t word;
   memcpy(&word, bytes, sizeof word);
   return word;
}

/* How many of size bytes from the start are below 0x80, counted in whole words. */
size_t AsciiWords(const uint8_t *bytes, size_t size) {
   size_t i = 0;
   while (i + 8 <= size && (Word(bytes + i) & kHighBits) == 0) {
      i += 8;
   }
   return i;
}

/* The ASCII bytes of a word of them in upper case. */
uint64_t UpperWord(uint64_t word) {
   /* A byte gains its high bit from 0x1F when it is 'a' or above, from 0x05 above 'z'. */
   uint64_t letters = ((word + 0x1F1F1F1F1F1F1F1Full) ^ (word + 0x0505050505050505ull)) & kHighBits;
   return word ^ (letters >> 2);
}

/* Copies count ASCII bytes (a multiple of eight) to out, in upper case when upper. */
void PutAsciiWords(const uint8_t *bytes, size_t count, bool upper, char *out) {
   for (size_t i = 0; i < count; i += 8) {
      uint64_t word = Word(bytes + i);
      if (upper) {
         word = UpperWord(word);
      }
      memcpy(out + i, &word, sizeof word);
   }
}

const CodePage *FindPage(win::UINT codePage) {
   static CodePage *pages = new CodePage[kCodePageDataCount];
   static std::once_flag *once = new std::once_flag[kCodePageDataCount];
   /* The page this thread last asked for, as most conversions in a row ask for the same. */
   thread_local const CodePage *last = nullptr;
   if (last != nullptr && last->data->id == codePage) {
      return last;
   }
   for (size_t i = 0; i < kCodePageDataCount; i++) {
      if (kCodePageData[i].id == codePage) {
         std::call_once(once[i], [i] { Unpack(kCodePageData[i], &pages[i]); });
         last = &pages[i];
         return last;
      }
   }
   return nullptr;
}

std::atomic<win::UINT> ansiCodePage{kDefaultCodePage};
thread_local win::UINT scopeCodePage = 0;

const CodePage &Page(win::UINT codePage) {
   const CodePage *page = FindPage(codePage);
   return page != nullptr ? *page : *FindPage(kDefaultCodePage);
}

const CodePage &Ansi() {
   return Page(AnsiCodePage());
}

/*
 * The unit of the character at ansi[*i], stepping over it. A lead byte at
 * the end is the default unit; so is one before a NUL, which then stays a
 * NUL, unless nulTrails: then the NUL is taken as its trail byte.
 */
uint16_t NextUnit(const CodePage &page, const uint8_t *ansi, size_t length, size_t *i,
                  bool nulTrails) {
   uint8_t byte = ansi[(*i)++];
   int lead = page.leadIndex[byte];
   if (lead < 0) {
      return page.single[byte];
   }
   if (*i >= length || (ansi[*i] == 0 && !nulTrails)) {
      return page.defaultUnit;
   }
   return page.pairs[lead * 256 + ansi[(*i)++]];
}

void AppendUtf8(std::string *out, gunichar c) {
   char buffer[8];
   int n = g_unichar_to_utf8(c, buffer);
   out->append(buffer, n);
}

/* The unpaired surrogate whose three bytes start at p (ED A0..BF 80..BF), or 0 when none does. */
gunichar LoneSurrogateAt(const char *p, const char *end) {
   const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
   if (end - p < 3 || u[0] != 0xED || u[1] < 0xA0 || u[1] > 0xBF || u[2] < 0x80 || u[2] > 0xBF) {
      return 0;
   }
   return 0xD000 | ((u[1] & 0x3F) << 6) | (u[2] & 0x3F);
}

/*
 * The character at *p, stepping over it, an unpaired surrogate's three
 * bytes being one; false (stepping one byte) when it is not UTF-8.
 */
bool NextChar(const char **p, const char *end, gunichar *c) {
   if (**p == '\0') {
      *c = 0;
      (*p)++;
      return true;
   }
   *c = g_utf8_get_char_validated(*p, end - *p);
   if (*c == static_cast<gunichar>(-1) || *c == static_cast<gunichar>(-2)) {
      *c = LoneSurrogateAt(*p, end);
      if (*c != 0) {
         *p += 3;
         return true;
      }
      (*p)++;
      return false;
   }
   *p = g_utf8_next_char(*p);
   return true;
}

/* Writes the ANSI form of unit in a page found at out (room for two bytes); past what it wrote. */
char *PutAnsi(const CodePage &page, uint32_t unit, char *out, bool *lacking) {
   uint32_t code = unit < 0x10000 ? page.ansi[unit] : 0;
   if (lacking != nullptr) {
      *lacking = code == 0;
   }
   if (code == 0) {
      *out++ = static_cast<char>(page.data->defaultChar);
   } else if (code - 1 >= 0x100) {
      *out++ = static_cast<char>((code - 1) >> 8);
      *out++ = static_cast<char>((code - 1) & 0xFF);
   } else {
      *out++ = static_cast<char>(code - 1);
   }
   return out;
}

char AsciiUpper(char c) {
   return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/* win::Upcase of every unit, looked up once. */
char16_t FoldUnit(char16_t unit) {
   static const char16_t *table = [] {
      char16_t *folded = new char16_t[0x10000];
      for (uint32_t u = 0; u < 0x10000; u++) {
         folded[u] = win::Upcase(static_cast<char16_t>(u));
      }
      return folded;
   }();
   return table[unit];
}

/*
 * Appends the UTF-8 of ANSI text, each unit folded when fold. False, when
 * folding, at a unit that is half of a surrogate pair (which UTF-8 holds
 * as no character).
 */
bool Utf8OfAnsi(const std::string &ansi, bool fold, std::string *out) {
   const CodePage &page = Ansi();
   const uint8_t *bytes = reinterpret_cast<const uint8_t *>(ansi.data());
   size_t size = ansi.size();
   /* The ASCII before the first other byte as it stands, or upper case. */
   size_t i = page.asciiSame ? AsciiWords(bytes, size) : 0;
   size_t words = i;
   while (i < size && bytes[i] < 0x80 && page.asciiSame) {
      i++;
   }
   out->append(ansi, 0, i);
   if (fold) {
      char *run = &(*out)[0] + (out->size() - i);
      PutAsciiWords(bytes, words, true, run);
      for (size_t j = words; j < i; j++) {
         run[j] = AsciiUpper(run[j]);
      }
   }
   if (i == size) {
      return true;
   }
   size_t start = out->size();
   /* A character of one or two bytes is one unit: at most three bytes of UTF-8. */
   out->resize(start + 3 * (size - i));
   char *put = &(*out)[0] + start;
   char *first = put;
   while (i < size) {
      if (bytes[i] < 0x80 && page.asciiSame) {
         if (fold) {
            for (; i < size && bytes[i] < 0x80; i++) {
               *put++ = AsciiUpper(static_cast<char>(bytes[i]));
            }
         } else {
            size_t run = i;
            while (run < size && bytes[run] < 0x80) {
               run++;
            }
            memcpy(put, bytes + i, run - i);
            put += run - i;
            i = run;
         }
         continue;
      }
      uint16_t unit = NextUnit(page, bytes, size, &i, false);
      if (fold && unit >= 0xD800 && unit < 0xE000) {
         out->resize(start + (put - first));
         return false;
      }
      put += g_unichar_to_utf8(fold ? FoldUnit(unit) : unit, put);
   }
   out->resize(start + (put - first));
   return true;
}

}  // namespace

bool KnownCodePage(win::UINT codePage) {
   return FindPage(codePage) != nullptr;
}

std::string KnownCodePages() {
   std::string list;
   for (size_t i = 0; i < kCodePageDataCount; i++) {
      list += (i == 0 ? "" : ", ") + std::to_string(kCodePageData[i].id);
   }
   return list;
}

void SetAnsiCodePage(win::UINT codePage) {
   ansiCodePage = KnownCodePage(codePage) ? codePage : kDefaultCodePage;
}

win::UINT AnsiCodePage() {
   return scopeCodePage != 0 ? scopeCodePage : ansiCodePage.load();
}

CodePageScope::CodePageScope(win::UINT codePage) : saved_(scopeCodePage) {
   scopeCodePage = KnownCodePage(codePage) ? codePage : kDefaultCodePage;
}

CodePageScope::~CodePageScope() {
   scopeCodePage = saved_;
}

bool IsLeadByte(uint8_t byte) {
   return Ansi().leadIndex[byte] >= 0;
}

size_t FindBackslash(const std::string &ansi, size_t start) {
   const CodePage &page = Ansi();
   if (!page.hasLeads) {
      return start < ansi.size() ? ansi.find('\\', start) : std::string::npos;
   }
   for (size_t i = start; i < ansi.size(); i++) {
      uint8_t byte = static_cast<uint8_t>(ansi[i]);
      if (byte == '\\') {
         return i;
      }
      if (page.leadIndex[byte] >= 0 && i + 1 < ansi.size()) {
         i++;
      }
   }
   return std::string::npos;
}

size_t FindLastBackslash(const std::string &ansi) {
   size_t last = std::string::npos;
   for (size_t i = FindBackslash(ansi); i != std::string::npos; i = FindBackslash(ansi, i + 1)) {
      last = i;
   }
   return last;
}

std::vector<uint16_t> UnitsOfAnsi(win::UINT codePage, const char *ansi, size_t length,
                                  bool nulTrails) {
   const CodePage &page = Page(codePage);
   const uint8_t *bytes = reinterpret_cast<const uint8_t *>(ansi);
   std::vector<uint16_t> units(length);
   if (!page.hasLeads) {
      SingleUnits(page, bytes, length, units.data());
      return units;
   }
   size_t count = 0;
   for (size_t i = 0; i < length;) {
      size_t ascii = page.asciiSame ? AsciiWords(bytes + i, length - i) : 0;
      for (size_t end = i + ascii; i < end; i++) {
         units[count++] = bytes[i];
      }
      if (i < length) {
         units[count++] = NextUnit(page, bytes, length, &i, nulTrails);
      }
   }
   units.resize(count);
   return units;
}

std::string AnsiOfUnits(win::UINT codePage, const char16_t *units, size_t count,
                        const char *defaultChar, bool *used) {
   const CodePage &page = Page(codePage);
   std::string out(2 * count, '\0');
   char *put = &out[0];
   *used = false;
   for (size_t i = 0; i < count; i++) {
      bool lacking = false;
      put = PutAnsi(page, units[i], put, &lacking);
      if (lacking && defaultChar != nullptr) {
         put[-1] = *defaultChar; /* in place of the code page's, which is one byte */
      }
      *used = *used || lacking;
   }
   out.resize(put - out.data());
   return out;
}

void CodePageInfo(win::UINT codePage, win::UINT *maxCharSize, uint8_t *defaultChar,
                  uint8_t (&leadBytes)[12]) {
   const CodePageData &data = *Page(codePage).data;
   *maxCharSize = data.maxCharSize;
   *defaultChar = data.defaultChar;
   std::fill(std::begin(leadBytes), std::end(leadBytes), 0);
   for (size_t r = 0; r < data.leadRangeCount && r < 5; r++) {
      leadBytes[2 * r] = data.leadRanges[r][0];
      leadBytes[2 * r + 1] = data.leadRanges[r][1];
   }
}

std::string AnsiToUtf8(const std::string &ansi) {
   std::string out;
   Utf8OfAnsi(ansi, false, &out);
   return out;
}

std::string Utf8ToAnsi(const std::string &utf8) {
   const CodePage &page = Ansi();
   /* A character of UTF-8 is at least one byte, of ANSI at most two. */
   std::string out(2 * utf8.size(), '\0');
   char *put = &out[0];
   const char *p = utf8.data();
   const char *end = p + utf8.size();
   while (p < end) {
      gunichar c;
      if (NextChar(&p, end, &c)) {
         put = PutAnsi(page, c, put, nullptr);
      } else {
         *put++ = '?';
      }
   }
   out.resize(put - out.data());
   return out;
}

std::vector<uint8_t> AnsiToUtf16(const char *ansi, size_t length) {
   const CodePage &page = Ansi();
   const uint8_t *bytes = reinterpret_cast<const uint8_t *>(ansi);
   std::vector<uint8_t> out(length * 2);
   if (!page.hasLeads) {
      SingleUnits(page, bytes, length, out.data());
      return out;
   }
   size_t count = 0;
   for (size_t i = 0; i < length;) {
      size_t ascii = page.asciiSame ? AsciiWords(bytes + i, length - i) : 0;
      for (size_t end = i + ascii; i < end; i++) {
         out[count] = bytes[i];
         out[count + 1] = 0;
         count += 2;
      }
      if (i == length) {
         break;
      }
      uint16_t unit = NextUnit(page, bytes, length, &i, true);
      out[count++] = static_cast<uint8_t>(unit & 0xFF);
      out[count++] = static_cast<uint8_t>(unit >> 8);
   }
   out.resize(count);
   return out;
}

std::string Utf16ToAnsi(const std::vector<uint8_t> &utf16) {
   const CodePage &page = Ansi();
   const uint8_t *units = utf16.data();
   if (!page.byteOf.empty()) {
      /* One byte a unit, looked up: eight units at a time, their bytes put as one word. */
      size_t count = utf16.size() / 2;
      std::string out(count, '\0');
      const uint8_t *byteOf = page.byteOf.data();
      char *put = &out[0];
      const uint8_t *end = units + 2 * count;
      const uint8_t *p = units;
      for (; end - p >= 16; p += 16, put += 8) {
         uint64_t low = Word(p);
         uint64_t high = Word(p + 8);
         uint64_t eight = static_cast<uint64_t>(byteOf[low & 0xFFFF]) |
                          static_cast<uint64_t>(byteOf[(low >> 16) & 0xFFFF]) << 8 |
                          static_cast<uint64_t>(byteOf[(low >> 32) & 0xFFFF]) << 16 |
                          static_cast<uint64_t>(byteOf[low >> 48]) << 24 |
                          static_cast<uint64_t>(byteOf[high & 0xFFFF]) << 32 |
                          static_cast<uint64_t>(byteOf[(high >> 16) & 0xFFFF]) << 40 |
                          static_cast<uint64_t>(byteOf[(high >> 32) & 0xFFFF]) << 48 |
                          static_cast<uint64_t>(byteOf[high >> 48]) << 56;
         memcpy(put, &eight, sizeof eight);
      }
      for (; p < end; p += 2, put++) {
         *put = static_cast<char>(byteOf[p[0] | (p[1] << 8)]);
      }
      return out;
   }
   std::string out(utf16.size(), '\0'); /* a unit is two bytes, its ANSI at most two */
   char *put = &out[0];
   for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
      /* Four units below 0x80 at a time, each its own byte. */
      while (page.asciiBack && i + 8 <= utf16.size() && (Word(units + i) & kUnitHighBits) == 0) {
         uint64_t word = Word(units + i);
         uint32_t four =
             static_cast<uint32_t>((word & 0xFF) | ((word >> 8) & 0xFF00) |
                                   ((word >> 16) & 0xFF0000) | ((word >> 24) & 0xFF000000));
         memcpy(put, &four, sizeof four);
         put += 4;
         i += 8;
      }
      if (i + 1 >= utf16.size()) {
         break;
      }
      put = PutAnsi(page, units[i] | (units[i + 1] << 8), put, nullptr);
   }
   out.resize(put - out.data());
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

std::string Utf16ToUtf8(const uint16_t *units, size_t count) {
   std::string utf8;
   utf8.reserve(count); /* a unit is at least one byte */
   for (size_t i = 0; i < count; i++) {
      uint32_t c = units[i];
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
          units[i + 1] < 0xE000) {
         c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
         i++;
      }
      AppendUtf8(&utf8, c); /* an unpaired surrogate too: its three bytes */
   }
   return utf8;
}

bool IsHeldUtf8(const std::string &text) {
   const char *p = text.data();
   const char *end = p + text.size();
   const char *valid = nullptr;
   while (!g_utf8_validate(p, end - p, &valid)) {
      gunichar c = LoneSurrogateAt(valid, end);
      /* A high surrogate before a low one is a pair, which has its own four bytes. */
      if (c == 0 || (c < 0xDC00 && LoneSurrogateAt(valid + 3, end) >= 0xDC00)) {
         return false;
      }
      p = valid + 3;
   }
   return true;
}

void FoldTo(const std::string &utf8, std::string *out) {
   const char *p = utf8.data();
   const char *end = p + utf8.size();
   const uint8_t *bytes = reinterpret_cast<const uint8_t *>(p);
   size_t words = AsciiWords(bytes, utf8.size());
   const char *ascii = p + words;
   while (ascii < end && static_cast<unsigned char>(*ascii) < 0x80) {
      ascii++;
   }
   if (ascii == end) {
      out->assign(utf8);
      char *put = &(*out)[0];
      PutAsciiWords(bytes, words, true, put);
      for (size_t i = words; i < utf8.size(); i++) {
         put[i] = AsciiUpper(put[i]);
      }
      return;
   }
   /* A character of one to three bytes folds to one of at most three; one of four stays. */
   out->assign(3 * utf8.size(), '\0');
   char *put = &(*out)[0];
   char *first = put;
   while (p < end) {
      const char *start = p;
      if (static_cast<unsigned char>(*p) < 0x80) {
         *put++ = AsciiUpper(*p++);
         continue;
      }
      gunichar c;
      if (NextChar(&p, end, &c)) {
         /* As Windows folds names: its table holds UTF-16 units, a character beyond stays. */
         put += g_unichar_to_utf8(c <= 0xFFFF ? FoldUnit(static_cast<char16_t>(c)) : c, put);
      } else {
         *put++ = g_ascii_toupper(*start);
      }
   }
   out->resize(put - first);
}

std::string Fold(const std::string &utf8) {
   std::string out;
   FoldTo(utf8, &out);
   return out;
}

std::string FoldAnsi(const std::string &ansi) {
   std::string out;
   FoldAnsiTo(ansi, &out);
   return out;
}

void FoldAnsiTo(const std::string &ansi, std::string *out) {
   out->clear();
   /* A unit UTF-8 cannot hold is folded byte by byte once converted, as Fold takes such text. */
   if (!Utf8OfAnsi(ansi, true, out)) {
      FoldTo(AnsiToUtf8(ansi), out);
   }
}

}  // namespace detail
}  // namespace winsim

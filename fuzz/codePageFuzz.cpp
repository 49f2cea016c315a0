/*
 * codePageFuzz.cpp --
 *
 *    The machine's code pages against the tables taken from Wine
 *    (codePageData.cpp), read here a second time by a reader of this
 *    target's own, small enough to be seen right: for the code page the
 *    input picks (by its number, or as the machine's ANSI code page through
 *    CP_ACP), bytes and UTF-16 units from the input go through
 *    MultiByteToWideChar and WideCharToMultiByte, and through the registry's
 *    ANSI calls where the bytes are whole characters. Checked:
 *    - the units and bytes, and the default flag, as the tables answer;
 *    - the sizes: asked with no buffer they are the sizes written; one unit
 *      or byte too few fails with ERROR_INSUFFICIENT_BUFFER; a buffer just
 *      large enough is filled and no further;
 *    - GetCPInfo: the longest character, the default character and the lead
 *      byte ranges as the tables have them;
 *    - round trips: a unit the code page has comes back from its bytes the
 *      same; a best fit and a unit the code page lacks come back as the
 *      tables say.
 *
 *    The tables as read here (see scripts/codepages/generate.py): the units
 *    of every byte, then for each lead byte in order the units of its 256
 *    trail bytes (trail 0 standing for the default unit); the ANSI form of a
 *    unit is the first code that gives it, single bytes first, but where an
 *    exception names another code or none (the default character, flagged).
 */

#include <fuzzer/FuzzedDataProvider.h>

#include <map>

#include "fuzzSupport.h"
#include "machine.h"

namespace {

using win::BYTE;
using win::DWORD;
using win::UINT;

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

/* One code page as its tables say: both directions whole. */
struct Page {
   UINT id = 0;
   UINT maxCharSize = 1;
   uint8_t defaultChar = '?';
   std::vector<uint8_t> leadRanges; /* first and last byte of each range */
   bool lead[256] = {};
   uint16_t single[256] = {};
   std::map<uint16_t, std::vector<uint16_t>> pairs; /* lead -> units of trails 0..255 */
   uint16_t defaultUnit = 0;
   /* The ANSI form of each unit: its code (a pair as lead << 8 | trail), or -1 for none. */
   std::vector<int32_t> code = std::vector<int32_t>(0x10000, -1);
   std::vector<bool> bestFit = std::vector<bool>(0x10000, false); /* an exception's code */
};

uint32_t ReadVarint(const char **p) {
   uint32_t n = 0;
   for (int shift = 0;; shift += 5) {
      const char *at = strchr(kAlphabet, **p);
      FUZZ_CHECK(**p != '\0' && at != nullptr);
      uint32_t c = static_cast<uint32_t>(at - kAlphabet);
      (*p)++;
      n |= (c & 0x1F) << shift;
      if ((c & 0x20) == 0) {
         return n;
      }
   }
}

Page ReadPage(const winsim::detail::CodePageData &data) {
   Page page;
   page.id = data.id;
   page.maxCharSize = data.maxCharSize;
   page.defaultChar = data.defaultChar;
   std::vector<int> leads;
   for (size_t r = 0; r < data.leadRangeCount; r++) {
      page.leadRanges.push_back(data.leadRanges[r][0]);
      page.leadRanges.push_back(data.leadRanges[r][1]);
      for (int b = data.leadRanges[r][0]; b <= data.leadRanges[r][1]; b++) {
         page.lead[b] = true;
         leads.push_back(b);
      }
   }
   /* The units: runs of the next unit, of the same unit, or one unit a zigzag step away. */
   std::vector<uint16_t> units;
   size_t count = 256 + 256 * leads.size();
   int32_t prev = -1;
   for (const char *p = data.units; units.size() < count;) {
      uint32_t n = ReadVarint(&p);
      uint32_t run = n >> 2;
      if ((n & 3) == 0) {
         for (uint32_t i = 0; i < run; i++) {
            units.push_back(static_cast<uint16_t>(++prev));
         }
      } else if ((n & 3) == 1) {
         units.insert(units.end(), run, static_cast<uint16_t>(prev));
      } else {
         int32_t step =
             run % 2 == 0 ? static_cast<int32_t>(run / 2) : -static_cast<int32_t>((run + 1) / 2);
         prev = prev + 1 + step;
         units.push_back(static_cast<uint16_t>(prev));
      }
   }
   FUZZ_CHECK(units.size() == count);
   std::copy(units.begin(), units.begin() + 256, page.single);
   for (size_t i = 0; i < leads.size(); i++) {
      page.pairs[static_cast<uint16_t>(leads[i])].assign(units.begin() + 256 + 256 * i,
                                                         units.begin() + 512 + 256 * i);
   }
   page.defaultUnit = leads.empty() ? 0 : page.single[leads[0]];
   /* The first code of each unit, then the exceptions over it. */
   for (int b = 0; b < 256; b++) {
      if (!page.lead[b] && page.code[page.single[b]] < 0) {
         page.code[page.single[b]] = b;
      }
   }
   for (int l : leads) {
      for (int t = 1; t < 256; t++) {
         uint16_t unit = page.pairs[static_cast<uint16_t>(l)][t];
         if (page.code[unit] < 0) {
            page.code[unit] = l << 8 | t;
         }
      }
   }
   int32_t unit = -1;
   for (const char *p = data.exceptions; *p != '\0';) {
      unit += 1 + static_cast<int32_t>(ReadVarint(&p));
      uint32_t code = ReadVarint(&p);
      FUZZ_CHECK(unit < 0x10000);
      page.code[unit] = static_cast<int32_t>(code) - 1;
      page.bestFit[unit] = code != 0;
   }
   return page;
}

const std::vector<Page> &Pages() {
   static const std::vector<Page> *pages = [] {
      auto *read = new std::vector<Page>;
      for (size_t i = 0; i < winsim::detail::kCodePageDataCount; i++) {
         read->push_back(ReadPage(winsim::detail::kCodePageData[i]));
      }
      return read;
   }();
   return *pages;
}

/*
 * The units of bytes: a lead byte alone at the end is the default unit; so
 * is one before a NUL, which stays, unless nulTrails (the registry's ANSI
 * calls): then the NUL is its trail byte, the pair the tables' unit for
 * trail 0.
 */
std::vector<char16_t> UnitsOf(const Page &page, const std::string &bytes, bool nulTrails = false) {
   std::vector<char16_t> units;
   for (size_t i = 0; i < bytes.size(); i++) {
      uint8_t b = static_cast<uint8_t>(bytes[i]);
      if (page.lead[b] && i + 1 < bytes.size() && (nulTrails || bytes[i + 1] != '\0')) {
         units.push_back(page.pairs.at(b)[static_cast<uint8_t>(bytes[++i])]);
      } else {
         units.push_back(page.single[b]);
      }
   }
   return units;
}

/* The bytes of units; *used: some unit had no code (the default character, or defaultChar). */
std::string BytesOf(const Page &page, const std::vector<char16_t> &units, const char *defaultChar,
                    bool *used) {
   std::string bytes;
   *used = false;
   for (char16_t unit : units) {
      int32_t code = page.code[unit];
      if (code < 0) {
         *used = true;
         bytes += defaultChar != nullptr ? *defaultChar : static_cast<char>(page.defaultChar);
      } else if (code > 0xFF) {
         bytes += static_cast<char>(code >> 8);
         bytes += static_cast<char>(code & 0xFF);
      } else {
         bytes += static_cast<char>(code);
      }
   }
   return bytes;
}

/* Text long enough for every pairing of lead and trail bytes, short enough to convert quickly. */
constexpr size_t kLongest = 256;

/* A buffer as the calls get it: sentinels past the end to show a byte written too far. */
constexpr int kSlack = 4;

void CheckToWide(UINT codePage, const Page &page, const std::string &bytes, bool counted) {
   std::string text = counted ? bytes : bytes.substr(0, bytes.find('\0'));
   std::string converted = counted ? text : text + '\0'; /* a count of -1 takes the NUL */
   int count = counted ? static_cast<int>(text.size()) : -1;
   std::vector<char16_t> expected = UnitsOf(page, converted);
   if (converted.empty()) {
      win::SetLastError(0);
      FUZZ_CHECK(win::MultiByteToWideChar(codePage, 0, text.data(), 0, nullptr, 0) == 0);
      FUZZ_CHECK(win::GetLastError() == static_cast<DWORD>(win::ERROR_INVALID_PARAMETER));
      return;
   }
   int needed = static_cast<int>(expected.size());
   FUZZ_CHECK(win::MultiByteToWideChar(codePage, 0, text.c_str(), count, nullptr, 0) == needed);
   std::vector<char16_t> out(expected.size() + kSlack, u'\xEEEE');
   if (needed > 1) { /* a size of 0 asks for the size */
      win::SetLastError(0);
      FUZZ_CHECK(
          win::MultiByteToWideChar(codePage, 0, text.c_str(), count, out.data(), needed - 1) == 0);
      FUZZ_CHECK(win::GetLastError() == static_cast<DWORD>(win::ERROR_INSUFFICIENT_BUFFER));
      std::fill(out.begin(), out.end(), u'\xEEEE');
   }
   FUZZ_CHECK(win::MultiByteToWideChar(codePage, 0, text.c_str(), count, out.data(), needed) ==
              needed);
   FUZZ_CHECK(std::equal(expected.begin(), expected.end(), out.begin()));
   for (size_t i = expected.size(); i < out.size(); i++) {
      FUZZ_CHECK(out[i] == u'\xEEEE');
   }
   /* Round trip: the units whose bytes the code page has plainly come back from those bytes. */
   std::vector<char16_t> plain;
   for (char16_t unit : expected) {
      if (page.code[unit] >= 0 && !page.bestFit[unit]) {
         plain.push_back(unit);
      }
   }
   bool used = false;
   std::string codes = BytesOf(page, plain, nullptr, &used);
   std::vector<char16_t> back(plain.size() + kSlack, u'\xEEEE');
   if (!codes.empty()) {
      FUZZ_CHECK(win::MultiByteToWideChar(codePage, 0, codes.data(), static_cast<int>(codes.size()),
                                          back.data(), static_cast<int>(back.size())) ==
                 static_cast<int>(plain.size()));
      FUZZ_CHECK(std::equal(plain.begin(), plain.end(), back.begin()));
   }
}

void CheckToBytes(UINT codePage, const Page &page, const std::vector<char16_t> &wide, bool counted,
                  const char *defaultChar, bool askUsed) {
   std::vector<char16_t> units = wide;
   if (!counted) {
      units.resize(std::find(units.begin(), units.end(), u'\0') - units.begin());
      units.push_back(u'\0');
   }
   std::vector<char16_t> given = units; /* with a NUL after it in every case */
   given.push_back(u'\0');
   int count = counted ? static_cast<int>(units.size()) : -1;
   bool used = false;
   std::string expected = BytesOf(page, units, defaultChar, &used);
   if (units.empty()) {
      win::SetLastError(0);
      FUZZ_CHECK(win::WideCharToMultiByte(codePage, 0, given.data(), 0, nullptr, 0, defaultChar,
                                          nullptr) == 0);
      FUZZ_CHECK(win::GetLastError() == static_cast<DWORD>(win::ERROR_INVALID_PARAMETER));
      return;
   }
   int needed = static_cast<int>(expected.size());
   win::BOOL usedDefault = 7;
   FUZZ_CHECK(win::WideCharToMultiByte(codePage, 0, given.data(), count, nullptr, 0, defaultChar,
                                       askUsed ? &usedDefault : nullptr) == needed);
   FUZZ_CHECK(!askUsed || usedDefault == (used ? 1 : 0));
   std::string out(expected.size() + kSlack, '\xEE');
   if (needed > 1) {
      win::SetLastError(0);
      FUZZ_CHECK(win::WideCharToMultiByte(codePage, 0, given.data(), count, &out[0], needed - 1,
                                          defaultChar, nullptr) == 0);
      FUZZ_CHECK(win::GetLastError() == static_cast<DWORD>(win::ERROR_INSUFFICIENT_BUFFER));
   }
   out.assign(expected.size() + kSlack, '\xEE');
   usedDefault = 7;
   FUZZ_CHECK(win::WideCharToMultiByte(codePage, 0, given.data(), count, &out[0], needed,
                                       defaultChar, askUsed ? &usedDefault : nullptr) == needed);
   FUZZ_CHECK(out.compare(0, expected.size(), expected) == 0);
   FUZZ_CHECK(out.find_first_not_of('\xEE', expected.size()) == std::string::npos);
   FUZZ_CHECK(!askUsed || usedDefault == (used ? 1 : 0));
   /* Round trip: the bytes come back as the units, but where a unit had none of its own. */
   std::vector<char16_t> back = UnitsOf(page, expected);
   if (!used && defaultChar == nullptr) {
      bool plain = true;
      for (char16_t unit : units) {
         plain = plain && !page.bestFit[unit];
      }
      FUZZ_CHECK(!plain || back == units);
   }
}

void CheckInfo(UINT codePage, const Page &page) {
   win::CPINFO info;
   memset(&info, 0xEE, sizeof info);
   FUZZ_CHECK(win::GetCPInfo(codePage, &info) == 1);
   FUZZ_CHECK(info.MaxCharSize == page.maxCharSize);
   FUZZ_CHECK(info.DefaultChar[0] == page.defaultChar && info.DefaultChar[1] == 0);
   BYTE expected[12] = {};
   FUZZ_CHECK(page.leadRanges.size() <= 10);
   std::copy(page.leadRanges.begin(), page.leadRanges.end(), expected);
   FUZZ_CHECK(memcmp(info.LeadByte, expected, sizeof expected) == 0);
}

/*
 * The registry's ANSI calls: bytes stored as the units the tables give (a
 * lead byte takes a NUL after it as its trail), read back by
 * RegQueryValueExA as their ANSI form.
 */
void CheckRegistry(const Page &page, const std::string &bytes) {
   std::vector<char16_t> units = UnitsOf(page, bytes, true);
   static const char kKey[] = "SOFTWARE\\Scribant";
   win::HKEY key = nullptr;
   FUZZ_CHECK(win::RegOpenKeyExA(win::LocalMachine(), kKey, 0, win::KEY_READ | win::KEY_WRITE,
                                 &key) == win::ERROR_SUCCESS);
   FUZZ_CHECK(win::RegSetValueExA(key, "Text", 0, win::REG_SZ,
                                  reinterpret_cast<const BYTE *>(bytes.data()),
                                  static_cast<DWORD>(bytes.size())) == win::ERROR_SUCCESS);
   std::vector<char16_t> stored(units.size() + 1 + kSlack, u'\xEEEE');
   DWORD type = 0;
   DWORD size = static_cast<DWORD>(stored.size() * 2);
   FUZZ_CHECK(win::RegQueryValueExW(key, u"Text", nullptr, &type,
                                    reinterpret_cast<BYTE *>(stored.data()),
                                    &size) == win::ERROR_SUCCESS);
   FUZZ_CHECK(type == win::REG_SZ && size == units.size() * 2);
   FUZZ_CHECK(std::equal(units.begin(), units.end(), stored.begin()));
   bool used = false;
   std::string ansi = BytesOf(page, units, nullptr, &used);
   std::string answered(ansi.size() + 1 + kSlack, '\xEE');
   size = static_cast<DWORD>(answered.size());
   FUZZ_CHECK(win::RegQueryValueExA(key, "Text", nullptr, &type,
                                    reinterpret_cast<BYTE *>(&answered[0]),
                                    &size) == win::ERROR_SUCCESS);
   FUZZ_CHECK(size == ansi.size() && answered.compare(0, ansi.size(), ansi) == 0);
   FUZZ_CHECK(win::RegCloseKey(key) == win::ERROR_SUCCESS);
}

/* The machine, once: its ANSI code page changed only when an input asks for another. */
UINT UseAnsiCodePage(UINT codePage) {
   static UINT current = 0;
   if (current == 0) {
      winsim::UseMemory();
      FUZZ_CHECK(winsim::CreateKey("SOFTWARE\\Scribant"));
   }
   if (current != codePage) {
      winsim::System system = winsim::GetSystem();
      system.ansiCodePage = codePage;
      FUZZ_CHECK(winsim::SetSystem(system));
      current = codePage;
   }
   return win::CP_ACP;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   fuzz::InputOnFixture scope;
   FuzzedDataProvider input(data, size);
   const Page &page = Pages()[input.ConsumeIntegralInRange<size_t>(0, Pages().size() - 1)];
   bool ansi = input.ConsumeBool();
   UINT codePage = ansi ? UseAnsiCodePage(page.id) : page.id;
   bool counted = input.ConsumeBool();
   uint8_t choice = input.ConsumeIntegral<uint8_t>();
   char defaultChar = static_cast<char>(input.ConsumeIntegral<uint8_t>());
   std::string bytes = input.ConsumeRandomLengthString(kLongest);
   std::vector<char16_t> wide;
   while (input.remaining_bytes() >= 2 && wide.size() < kLongest) {
      wide.push_back(input.ConsumeIntegral<uint16_t>());
   }

   CheckInfo(codePage, page);
   CheckToWide(codePage, page, bytes, counted);
   CheckToBytes(codePage, page, wide, counted, (choice & 1) != 0 ? &defaultChar : nullptr,
                (choice & 2) != 0);
   /* The bytes the wide text became are text of the code page as well. */
   bool used = false;
   CheckToWide(codePage, page, BytesOf(page, wide, nullptr, &used), true);
   if (ansi) {
      CheckRegistry(page, bytes);
   }
   return 0;
}

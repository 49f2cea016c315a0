/*
 * codePageTest.cpp --
 *
 *    The ANSI code pages and the languages of a machine: what each locale
 *    answers for its languages and code page, and the conversions between
 *    its ANSI code page and UTF-16 both ways, by the conversion calls and by
 *    the registry's ANSI calls: letters, the lead and trail bytes of the
 *    double-byte code pages, best fits and a character the code page lacks.
 *
 *    Under Wine a row runs in the locale of its code page (LC_ALL, see
 *    scripts/windows-test.sh): a locale's rows are named by it ("ja_JP"),
 *    the conversions by their code page ("cp932_letters"); elsewhere they
 *    are skipped.
 */

#include <cstring>
#include <optional>

#include "machineFixture.h"

namespace {

// Checks a machine's languages and ANSI code page, its text conversions and its handling of
// program paths, each from a table of rows. A row first asks the testbed for its locale or code
// page and is skipped when that cannot be had. A conversion row can serve two tests, one to UTF-16
// and one to ANSI, and each compares the direct conversion call with the registry's ANSI call on
// the same text. The program rows register a path in the code page's bytes and then start it by a
// command line.
const char kKey[] = "SOFTWARE\\Scribant\\SBAutoConnect";

/* --- Languages and code page of each locale ---------------------------------- */

struct LocaleCase {
   // The __LINE__ where the row is written, handed to Answers with __FILE__ so that a check is
   // tied to its row and not to the test body that all rows share.
   int line;
   const char *name; /* the Wine locale, without ".UTF-8" */
   win::UINT codePage;
   win::LANGID langId;
   win::LANGID uiLangId;
   win::UINT maxCharSize;
   // Empty for a single-byte code page. For 932 the four bytes are two ranges, 0x81 to 0x9F and
   // 0xE0 to 0xFC.
   std::vector<uint8_t> leadBytes; /* ranges, first and last byte */
};

// GoogleTest finds this overload by the argument's type and prints the row's name in place of a
// dump of its bytes.
void PrintTo(const LocaleCase &c, std::ostream *os) {
   *os << c.name;
}

class LocaleTest : public MachineTest, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(LocaleTest, LanguagesAndCodePage) {
   const LocaleCase &c = GetParam();
   if (!testbed::UseLocale(c.codePage, c.langId, c.uiLangId)) {
      GTEST_SKIP() << "the ANSI code page is not " << c.codePage;
   }
   // The function is looked up by name and called through the pointer, so the lookup is tested
   // along with the answer.
   win::FARPROC proc =
       win::GetProcAddress(win::GetModuleHandleA("kernel32.dll"), "GetUserDefaultUILanguage");
   ASSERT_NE(proc, nullptr);
   win::CPINFO info;
   // Filled with a byte that no row expects, so a field the call leaves unwritten cannot pass for
   // a right answer, not even the zeros after the lead byte ranges.
   memset(&info, 0xEE, sizeof info);

   win::BOOL ok = win::GetCPInfo(win::CP_ACP, &info);

   Answers answers(__FILE__, c.line);
   answers.Equal("GetUserDefaultLangID", win::GetUserDefaultLangID(), c.langId);
   answers.Equal("GetUserDefaultUILanguage", win::ProcAs<win::GetUserDefaultUILanguageFn>(proc)(),
                 c.uiLangId);
   answers.Equal("GetCPInfo", ok, 1);
   answers.Equal("MaxCharSize", info.MaxCharSize, c.maxCharSize);
   answers.Equal("DefaultChar", std::vector<uint8_t>(info.DefaultChar, info.DefaultChar + 2),
                 std::vector<uint8_t>({'?', 0}));
   // The whole 12-byte array is compared, so the ranges are padded with zeros: ja_JP gives four
   // bytes and eight zeros, en_US twelve zeros.
   std::vector<uint8_t> leads = c.leadBytes;
   leads.resize(12, 0);
   answers.Equal("LeadByte", std::vector<uint8_t>(info.LeadByte, info.LeadByte + 12), leads);
}

// Three locales share code page 1252 with different languages, so a language derived from the code
// page alone would fail here.
INSTANTIATE_TEST_SUITE_P(
    Locales, LocaleTest,
    ::testing::Values(LocaleCase{__LINE__, "en_US", 1252, 0x0409, 0x0409, 1, {}},
                      LocaleCase{__LINE__, "de_DE", 1252, 0x0407, 0x0407, 1, {}},
                      LocaleCase{__LINE__, "fr_FR", 1252, 0x040C, 0x040C, 1, {}},
                      LocaleCase{__LINE__, "pl_PL", 1250, 0x0415, 0x0415, 1, {}},
                      LocaleCase{__LINE__, "ru_RU", 1251, 0x0419, 0x0419, 1, {}},
                      LocaleCase{__LINE__, "el_GR", 1253, 0x0408, 0x0408, 1, {}},
                      LocaleCase{__LINE__, "tr_TR", 1254, 0x041F, 0x041F, 1, {}},
                      LocaleCase{
                          __LINE__, "ja_JP", 932, 0x0411, 0x0411, 2, {0x81, 0x9F, 0xE0, 0xFC}},
                      LocaleCase{__LINE__, "zh_CN", 936, 0x0804, 0x0804, 2, {0x81, 0xFE}},
                      LocaleCase{__LINE__, "ko_KR", 949, 0x0412, 0x0412, 2, {0x81, 0xFE}},
                      LocaleCase{__LINE__, "zh_TW", 950, 0x0404, 0x0404, 2, {0x81, 0xFE}}),
    [](const ::testing::TestParamInfo<LocaleCase> &info) { return std::string(info.param.name); });

/* --- Conversions ----------------------------------------------------------------- */

enum class Way { Both, ToWide, ToAnsi };

// Fields left off the end of a row take their defaults: usedDefault is false and stored is empty,
// which stands for the wide text and one NUL.
struct ConversionCase {
   int line;
   const char *name;
   win::UINT codePage;
   std::string ansi;    /* without a NUL */
   std::u16string wide; /* without a NUL */
   // Both is for text that converts back to itself. A best fit goes to ANSI only: U+00E9 becomes
   // "e" in 1251, but "e" would come back as U+0065.
   Way way;
   bool usedDefault; /* to ANSI: a character the code page lacks */
   /* To UTF-16 by RegSetValueExA, NUL included, when it differs: there a lead byte takes
    * the NUL after it as its trail byte. */
   std::optional<std::u16string> stored;
   OnWindows on;
};

void PrintTo(const ConversionCase &c, std::ostream *os) {
   *os << c.name;
}

class ConversionTest : public MachineTest, public ::testing::WithParamInterface<ConversionCase> {
 protected:
   // The base class sets up first, then the code page is chosen. A skip raised in SetUp keeps the
   // test body from running, so neither test has to check the code page itself.
   void SetUp() override {
      MachineTest::SetUp();
      if (!testbed::UseCodePage(GetParam().codePage)) {
         GTEST_SKIP() << "the ANSI code page is not " << GetParam().codePage;
      }
   }
};

// Joins each pair of bytes with the low byte first: 0xFB 0x30 gives U+30FB. NULs are kept as
// units, an odd last byte is dropped, and empty data gives an empty string.
std::u16string Units(const std::vector<uint8_t> &bytes) {
   std::u16string units;
   for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      units += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
   }
   return units;
}

TEST_P(ConversionTest, ToWide) {
   const ConversionCase &c = GetParam();
   if (c.way == Way::ToAnsi) {
      GTEST_SKIP() << "a row to ANSI only";
   }
   Answers answers(__FILE__, c.line, c.on);
   // An explicit count rather than -1: no terminator is converted or counted, and a NUL inside a
   // row is converted like any other character.
   int count = static_cast<int>(c.ansi.size());
   // A null buffer of size 0 asks only for the length, which has to agree with the real conversion
   // below.
   answers.Equal("the units needed",
                 win::MultiByteToWideChar(win::CP_ACP, 0, c.ansi.data(), count, nullptr, 0),
                 static_cast<int>(c.wide.size()));
   win::WCHAR wide[32];
   int units = win::MultiByteToWideChar(win::CP_ACP, 0, c.ansi.data(), count, wide, 32);
   // A failed call returns 0 and gives an empty string, so the comparison fails without showing
   // units that were never written.
   answers.Equal("the units", std::u16string(wide, units > 0 ? units : 0), c.wide);
   /* The code page named rather than CP_ACP. */
   units = win::MultiByteToWideChar(c.codePage, 0, c.ansi.data(), count, wide, 32);
   answers.Equal("the units by the code page's number", std::u16string(wide, units > 0 ? units : 0),
                 c.wide);

   /* RegSetValueExA: stored as UTF-16, the NUL counted. */
   win::HKEY key = nullptr;
   testbed::CreateKey(kKey);
   // The 64-bit view is named outright, because a 32-bit process would otherwise be redirected to
   // a separate copy of SOFTWARE.
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), kKey, 0, win::KEY_WRITE | win::KEY_WOW64_64KEY,
                                &key),
             win::ERROR_SUCCESS);
   // The NUL is part of the data here, unlike in the calls above. In cp932_leadByteBeforeNul the
   // bytes 81 00 62 convert to U+30FB, NUL, "b", but the set is given 81 00 62 00 and stores
   // U+30FB, "b", NUL: the lead byte has taken the first NUL.
   std::string data = c.ansi + '\0';
   answers.Equal("the set",
                 win::RegSetValueExA(key, "Probe", 0, win::REG_SZ,
                                     reinterpret_cast<const win::BYTE *>(data.data()),
                                     static_cast<win::DWORD>(data.size())),
                 win::ERROR_SUCCESS);
   win::RegCloseKey(key);
   std::optional<testbed::Value> stored = testbed::GetValue(kKey, "Probe");
   // A value that is not there reads as "(none)", which fails the comparison instead of
   // dereferencing an empty optional.
   answers.Equal("the stored text", stored ? Units(stored->data) : u"(none)",
                 c.stored ? *c.stored : c.wide + std::u16string(1, u'\0'));
}

TEST_P(ConversionTest, ToAnsi) {
   const ConversionCase &c = GetParam();
   if (c.way == Way::ToWide) {
      GTEST_SKIP() << "a row to UTF-16 only";
   }
   Answers answers(__FILE__, c.line, c.on);
   int count = static_cast<int>(c.wide.size());
   answers.Equal(
       "the bytes needed",
       win::WideCharToMultiByte(win::CP_ACP, 0, c.wide.data(), count, nullptr, 0, nullptr, nullptr),
       static_cast<int>(c.ansi.size()));
   char text[64];
   // Neither 0 nor 1, so a flag the call never writes matches no row.
   win::BOOL used = -1;
   int bytes =
       win::WideCharToMultiByte(win::CP_ACP, 0, c.wide.data(), count, text, 64, nullptr, &used);
   answers.Equal("the bytes", std::string(text, bytes > 0 ? bytes : 0), c.ansi);
   // A best fit does not count as the default: U+00E9 to "e" in 1251 leaves the flag 0, while
   // U+2603 to "?" sets it to 1.
   answers.Equal("the default used", used, c.usedDefault ? 1 : 0);
   // One-byte rows are left out: one byte short would be size 0, which asks for the length and
   // does not fail.
   if (c.ansi.size() > 1) {
      answers.Equal("the answer one byte short",
                    win::WideCharToMultiByte(win::CP_ACP, 0, c.wide.data(), count, text,
                                             static_cast<int>(c.ansi.size()) - 1, nullptr, nullptr),
                    0);
      answers.Equal("its error", win::GetLastError(),
                    static_cast<win::DWORD>(win::ERROR_INSUFFICIENT_BUFFER));
   }

   /* RegQueryValueExA: the ANSI bytes and their count, the NUL counted. */
   testbed::SetValue(kKey, "Probe", testbed::Wide(c.wide));
   win::HKEY key = nullptr;
   ASSERT_EQ(
       win::RegOpenKeyExA(win::LocalMachine(), kKey, 0, win::KEY_READ | win::KEY_WOW64_64KEY, &key),
       win::ERROR_SUCCESS);
   win::BYTE buffer[64];
   win::DWORD type = 0;
   // Goes in as the buffer's capacity and comes back as the number of bytes, which the comparison
   // below uses as the text's length.
   win::DWORD size = sizeof buffer;
   answers.Equal("the query", win::RegQueryValueExA(key, "Probe", nullptr, &type, buffer, &size),
                 win::ERROR_SUCCESS);
   answers.Equal("the text read", std::string(reinterpret_cast<char *>(buffer), size),
                 c.ansi + '\0');
   // Room for the text but not for its NUL, which must already be refused: "e" is offered 1 byte
   // and needs 2.
   size = static_cast<win::DWORD>(c.ansi.size());
   answers.Equal("the query one byte short",
                 win::RegQueryValueExA(key, "Probe", nullptr, &type, buffer, &size),
                 win::ERROR_MORE_DATA);
   // The size is in ANSI bytes, not in UTF-16 units: cp932_letters has 6 units, but 11 bytes, and
   // so needs 12.
   answers.Equal("the size it needs", size, static_cast<win::DWORD>(c.ansi.size() + 1));
   win::RegCloseKey(key);
}

// A hex escape takes in every hex digit after it, so a letter from a to f cannot directly follow
// one in the same literal. What a broken pair gives depends on the code page: 81 20 is U+30FB in
// 932 and "?" in 936, and in both the 20 is used up with the lead byte. Rows with a NUL inside
// need explicit lengths on both sides.
const ConversionCase kConversions[] = {
    /* Single-byte code pages. */
    {__LINE__, "cp1250_letters", 1250, "Za\xbf\xf3\xb3\xe6 g\xea\x9cl\xb9",
     u"Za\u017C\u00F3\u0142\u0107 g\u0119\u015Bl\u0105", Way::Both},
    {__LINE__, "cp1250_bestFit", 1250, "A", u"\u00C6", Way::ToAnsi},
    {__LINE__, "cp1250_missing", 1250, "?", u"\u2603", Way::ToAnsi, true},
    {__LINE__, "cp1251_letters", 1251, "\xcf\xf0\xe8\xe2\xe5\xf2",
     u"\u041F\u0440\u0438\u0432\u0435\u0442", Way::Both},
    {__LINE__, "cp1251_bestFit", 1251, "e", u"\u00E9", Way::ToAnsi},
    {__LINE__, "cp1251_missing", 1251, "?", u"\u2603", Way::ToAnsi, true},
    {__LINE__, "cp1252_letters", 1252, "Caf\xe9 \x80", u"Caf\u00E9 \u20AC", Way::Both},
    {__LINE__, "cp1252_missing", 1252, "?", u"\u2603", Way::ToAnsi, true},
    /* Each unit of a surrogate pair is converted on its own. */
    {__LINE__, "cp1252_surrogatePair", 1252, "??", u"\U0001F600", Way::ToAnsi, true},
    {__LINE__, "cp1253_letters", 1253, "\xc5\xeb\xeb\xdc\xe4\xe1",
     u"\u0395\u03BB\u03BB\u03AC\u03B4\u03B1", Way::Both},
    {__LINE__, "cp1253_bestFit", 1253, "e", u"\u00E9", Way::ToAnsi},
    {__LINE__, "cp1253_missing", 1253, "?", u"\u2603", Way::ToAnsi, true},
    {__LINE__, "cp1254_letters", 1254, "\xddstanbul \xf0\xfd\xfe",
     u"\u0130stanbul \u011F\u0131\u015F", Way::Both},
    {__LINE__, "cp1254_missing", 1254, "?", u"\u2603", Way::ToAnsi, true},
    /* Japanese: ソ and 表 end in 0x5C, a backslash on its own; ｱ is one byte. */
    {__LINE__, "cp932_letters", 932, "\x93\xfa\x96\x7b\x8c\xea\x83\x5c\x95\x5c\xb1",
     u"\u65E5\u672C\u8A9E\u30BD\u8868\uFF71", Way::Both},
    {__LINE__, "cp932_leadAndTrailRanges", 932, "\x81\x40\x9f\xfc\xe0\x40\xfc\x40",
     u"\u3000\u6ECC\u6F3E\u9ADC", Way::Both},
    {__LINE__, "cp932_leadByteAlone", 932, "a\x81", u"a\u30FB", Way::ToWide, false, u"a\u30FB"},
    {__LINE__, "cp932_leadByteBeforeNul", 932, std::string("\x81\0b", 3),
     std::u16string(u"\u30FB\0b", 3), Way::ToWide, false, std::u16string(u"\u30FBb\0", 3)},
    {__LINE__, "cp932_invalidTrail", 932, "\x81\x20z", u"\u30FBz", Way::ToWide},
    {__LINE__, "cp932_bestFit", 932, "e", u"\u00E9", Way::ToAnsi},
    {__LINE__, "cp932_missing", 932, "?", u"\u20AC", Way::ToAnsi, true},
    /* Chinese (simplified): 丆 ends in 0x43, a "C". */
    {__LINE__, "cp936_letters", 936, "\xd6\xd0\xce\xc4\x81\x43\x80", u"\u4E2D\u6587\u4E06\u20AC",
     Way::Both},
    {__LINE__, "cp936_leadAndTrailRanges", 936, "\x81\x40\xfe\x40\xa1\xfe", u"\u4E02\uFA0C\u3013",
     Way::ToWide},
    {__LINE__, "cp936_leadByteAlone", 936, "a\x81", u"a?", Way::ToWide, false, u"a?"},
    {__LINE__, "cp936_invalidTrail", 936, "\x81\x20z", u"?z", Way::ToWide},
    {__LINE__, "cp936_bestFitIsTwoBytes", 936, "\xa8\xa6", u"\u00E9", Way::ToAnsi},
    {__LINE__, "cp936_missing", 936, "?", u"\u2603", Way::ToAnsi, true},
    /* Korean. */
    {__LINE__, "cp949_letters", 949, "\xc7\xd1\xb1\xb9\xbe\xee\x81\x43",
     u"\uD55C\uAD6D\uC5B4\uAC05", Way::Both},
    {__LINE__, "cp949_leadAndTrailRanges", 949, "\x81\x41\xa1\xfe\xc8\xfe\xfe\xfe",
     u"\uAC02\uFFE2\uD79D\uE0BB", Way::ToWide},
    {__LINE__, "cp949_leadByteAlone", 949, "a\xb0", u"a?", Way::ToWide, false, u"a?"},
    {__LINE__, "cp949_bestFit", 949, "e", u"\u00E9", Way::ToAnsi},
    {__LINE__, "cp949_missing", 949, "?", u"\u2603", Way::ToAnsi, true},
    /* Chinese (traditional). */
    {__LINE__, "cp950_letters", 950, "\xa4\xa4\xa4\xe5\xa4\x43", u"\u4E2D\u6587\u4E03", Way::Both},
    {__LINE__, "cp950_leadAndTrailRanges", 950, "\xa1\x40\xa1\xfe\xe0\x40\xfe\xfe",
     u"\u3000\uFF0F\u89E1\uE310", Way::ToWide},
    {__LINE__, "cp950_leadByteAlone", 950, "a\xa4", u"a?", Way::ToWide, false, u"a?"},
    {__LINE__, "cp950_bestFit", 950, "e", u"\u00E9", Way::ToAnsi},
    {__LINE__, "cp950_missing", 950, "?", u"\u2603", Way::ToAnsi, true},
};

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(CodePages, ConversionTest, ::testing::ValuesIn(kConversions),
                         [](const ::testing::TestParamInfo<ConversionCase> &info) {
                            return std::string(info.param.name);
                         });

/* --- Programs named in the code page ------------------------------------------------ */

struct ProgramCase {
   int line;
   const char *name;
   win::UINT codePage;
   std::string program;     /* its full path, ANSI */
   std::string commandLine; /* naming it without ".exe" */
};

void PrintTo(const ProgramCase &c, std::ostream *os) {
   *os << c.name;
}

class ProgramTest : public MachineTest, public ::testing::WithParamInterface<ProgramCase> {};

// The program is registered before the start, and its path has to be worked out from the command
// line, which leaves off ".exe" and may go on with arguments.
TEST_P(ProgramTest, FoundAndRunAsNamed) {
   const ProgramCase &c = GetParam();
   if (!testbed::UseCodePage(c.codePage)) {
      GTEST_SKIP() << "the ANSI code page is not " << c.codePage;
   }
   testbed::AddProgram(c.program);

   // With null as the first argument, the command line is the only thing here that names the
   // program.
   Started started = Start(nullptr, c.commandLine);

   Answers answers(__FILE__, c.line);
   answers.Equal("the start", started.ok, true);
   // The path found is put into the label, so a failure shows which program was started instead.
   answers.True(("the program " + started.image).c_str(), SamePath(started.image, c.program));
   // Exactly one process is expected, its command line byte for byte as given, with no ".exe"
   // added.
   answers.Equal("the command lines run", testbed::Processes(),
                 std::vector<std::string>{c.commandLine});
}

// Taken byte by byte, the last 0x5C of the 932 path is the trail byte of its final character, so a
// plain search for a backslash would leave only ".exe" as the file name. The 1251 row has no lead
// bytes at all and covers non-ASCII paths in a single-byte code page.
INSTANTIATE_TEST_SUITE_P(
    CodePages, ProgramTest,
    ::testing::Values(
        /* C:\ソフト\ソ: each ソ ends in 0x5C, which is no backslash there. */
        ProgramCase{__LINE__, "cp932_program", 932, "C:\\\x83\x5c\x83\x74\x83\x67\\\x83\x5c.exe",
                    "C:\\\x83\x5c\x83\x74\x83\x67\\\x83\x5c /x \x95\x5c"},
        /* C:\中文\中 */
        ProgramCase{__LINE__, "cp936_program", 936, "C:\\\xd6\xd0\xce\xc4\\\xd6\xd0.exe",
                    "C:\\\xd6\xd0\xce\xc4\\\xd6\xd0 /x"},
        /* C:\Привет\р */
        ProgramCase{__LINE__, "cp1251_program", 1251, "C:\\\xcf\xf0\xe8\xe2\xe5\xf2\\\xf0.exe",
                    "C:\\\xcf\xf0\xe8\xe2\xe5\xf2\\\xf0 /x"}),
    [](const ::testing::TestParamInfo<ProgramCase> &info) { return std::string(info.param.name); });

}  // namespace

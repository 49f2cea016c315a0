/*
 * wideTextTest.cpp --
 *
 *    Command lines holding characters that the ANSI code page (Windows-1252
 *    on the tests' machines) lacks. First what the ANSI registry call makes
 *    of them, so that the simulated machine's conversion is held to Wine's;
 *    then the patch of the session-create command, which must keep every
 *    such character as stored while the log shows the ANSI form.
 */

#include "logicFixture.h"

namespace {

using testbed::Text;
using testbed::Value;
using testbed::Wide;
using ::testing::ElementsAreArray;

/* 日本 ("Japan"), which Windows-1252 shows as "??". */
const std::u16string kJapan = u"\u65E5\u672C";

const char kHostLine3[] =
    "Writing 'COM3' to 'SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port "
    "Monitor For Corvane\\Ports\\SBGX:':'Host'\n";
const char kAutoError3[] = "Error writing COM3 to Scribant autoconnect command\n";

std::string PatchedLine(const std::string &text) {
   return "Writing '" + text + "' to 'SOFTWARE\\Scribant\\SBAutoConnect':'ListenToWTSCreatCmd'\n";
}

/* --- The ANSI form of stored text -------------------------------------------- */

struct ConversionCase {
   const char *name;
   std::u16string stored;
   std::string ansi; /* what RegQueryValueExA answers, without the NUL */
   bool whole;       /* the ANSI form converts back to the stored text */
};

void PrintTo(const ConversionCase &c, std::ostream *os) {
   *os << c.name;
}

const ConversionCase kConversions[] = {
    {"latin1AndEuro", u"\u00E9\u20AC\u0081", "\xe9\x80\x81", true},
    /* Best fit: a look-alike that the code page has, not '?'. */
    {"latinExtended", u"\u0100\u0101\u0141", "AaL", false},
    {"greek", u"\u03B1\u03A9", "aO", false},
    {"fullwidthLetters", u"\uFF23\uFF2F\uFF2D", "COM", false},
    {"ideographicSpace", u"a\u3000b", "a b", false},
    {"subscriptDigit", u"\u2081", "1", false},
    /* No look-alike: '?'. */
    {"japanese", kJapan, "??", false},
    {"cyrillic", u"\u0416", "?", false},
    /* Each unit of a surrogate pair on its own. */
    {"surrogatePair", u"\U0001F600", "??", false},
};

class ConversionTest : public LogicTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionTest, AnsiQueryAndConversionAgree) {
   const ConversionCase &c = GetParam();
   testbed::SetValue(kAutoKey, "Probe", Wide(c.stored));

   win::HKEY key = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), kAutoKey, 0,
                                win::KEY_READ | win::KEY_WOW64_64KEY, &key),
             win::ERROR_SUCCESS);
   uint8_t buffer[16];
   memset(buffer, 0xEE, sizeof buffer);
   win::DWORD type = 0;
   win::DWORD size = sizeof buffer;
   EXPECT_EQ(win::RegQueryValueExA(key, "Probe", nullptr, &type, buffer, &size),
             win::ERROR_SUCCESS);
   win::RegCloseKey(key);

   std::string expected = c.ansi + '\0';
   EXPECT_EQ(type, win::REG_SZ);
   ASSERT_EQ(size, expected.size());
   EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), size), expected);
   EXPECT_EQ(buffer[size], 0xEE) << "nothing past the counted NUL";

   /* The conversion the logic uses for its log agrees with the registry's. */
   char text[16];
   memset(text, 0xEE, sizeof text);
   win::BOOL usedDefault = 7;
   int bytes = win::WideCharToMultiByte(win::CP_ACP, 0, c.stored.c_str(), -1, text, sizeof text,
                                        nullptr, &usedDefault);
   EXPECT_EQ(std::string(text, bytes > 0 ? static_cast<size_t>(bytes) : 0), expected);
   EXPECT_EQ(usedDefault != 0, c.ansi.find('?') != std::string::npos);

   win::WCHAR back[16];
   int units = win::MultiByteToWideChar(win::CP_ACP, 0, expected.c_str(), -1, back, 16);
   ASSERT_GT(units, 0);
   EXPECT_EQ(std::u16string(back, static_cast<size_t>(units) - 1) == c.stored, c.whole);
}

INSTANTIATE_TEST_SUITE_P(Characters, ConversionTest, ::testing::ValuesIn(kConversions),
                         [](const ::testing::TestParamInfo<ConversionCase> &info) {
                            return std::string(info.param.name);
                         });

/*
 * The wide value calls' quirks that the logic meets: RegQueryValueExW
 * appends a NUL that a stored string lacks where the buffer has room, not
 * counted; RegSetValueExW on Windows counts a NUL that follows a count
 * which left it out, reading past the data it is given, which the simulated
 * machine never does: there the string is stored as counted.
 */
TEST_F(LogicTest, WideValueCallsLikeWindows) {
   testbed::SetValue(kAutoKey, "Probe", Wide(u"ab", 1, false));
   win::HKEY key = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), kAutoKey, 0,
                                win::KEY_READ | win::KEY_WRITE | win::KEY_WOW64_64KEY, &key),
             win::ERROR_SUCCESS);
   struct Read {
      win::DWORD offered;
      win::LONG rc;
      std::vector<uint8_t> bytes; /* the first 8 bytes of the buffer afterwards */
   };
   const Read reads[] = {
       {8, win::ERROR_SUCCESS, {'a', 0, 'b', 0, 0, 0, 0xEE, 0xEE}},
       {4, win::ERROR_SUCCESS, {'a', 0, 'b', 0, 0xEE, 0xEE, 0xEE, 0xEE}},
       {2, win::ERROR_MORE_DATA, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
   };
   for (const Read &read : reads) {
      uint8_t buffer[8];
      memset(buffer, 0xEE, sizeof buffer);
      win::DWORD type = 0;
      win::DWORD size = read.offered;
      EXPECT_EQ(win::RegQueryValueExW(key, u"Probe", nullptr, &type, buffer, &size), read.rc)
          << read.offered;
      EXPECT_EQ(size, 4u) << read.offered;
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), read.bytes) << read.offered;
   }
   const uint8_t followedByNul[] = {'a', 0, 'b', 0, 0, 0, 0xFF, 0xFF};
   EXPECT_EQ(win::RegSetValueExW(key, u"Probe", 0, win::REG_SZ, followedByNul, 4),
             win::ERROR_SUCCESS);
   win::RegCloseKey(key);
#ifdef _WIN32
   EXPECT_EQ(testbed::GetValue(kAutoKey, "Probe"), Wide(u"ab"));
#else
   EXPECT_EQ(testbed::GetValue(kAutoKey, "Probe"), Wide(u"ab", 1, false));
#endif
}

/* --- The patch of the session-create command ----------------------------------- */

struct WideCase {
   const char *name;
   Value stored;
   std::vector<std::string> lines; /* after the "Host" line */
   std::optional<Value> after;     /* nullopt: unchanged */
   bool result;
};

void PrintTo(const WideCase &c, std::ostream *os) {
   *os << c.name;
}

/* A command line of n units: Japanese, 'x's, " COM1". */
std::u16string WideOfLength(size_t n) {
   return kJapan + std::u16string(n - kJapan.size() - 5, u'x') + u" COM1";
}

std::vector<WideCase> WideCases() {
   const std::u16string created =
       u"C:\\windows\\system32\\cmd.exe /c echo COM1 > C:\\" + kJapan + u"\\created.txt";
   std::u16string createdPatched = created;
   createdPatched[createdPatched.find(u"COM1") + 3] = u'3';
   std::u16string of1022 = WideOfLength(1022);
   std::u16string of1022patched = of1022.substr(0, 1021) + u"3";
   return {
       {"japaneseAfter",
        Wide(created),
        {PatchedLine("C:\\windows\\system32\\cmd.exe /c echo COM3 > C:\\??\\created.txt")},
        Wide(createdPatched),
        true},
       {"japaneseBefore",
        Wide(kJapan + u"\\run.exe COM1 /x"),
        {PatchedLine("??\\run.exe COM3 /x")},
        Wide(kJapan + u"\\run.exe COM3 /x"),
        true},
       {"japaneseAround",
        Wide(kJapan + u" COM1\t" + kJapan),
        {PatchedLine("?? COM3\t??")},
        Wide(kJapan + u" COM3\t" + kJapan),
        true},
       {"japaneseRightAfterTheDigit",
        Wide(u"run COM1" + kJapan),
        {"Bad COM value at 1??\n"},
        std::nullopt,
        true},
       {"japaneseWithoutCom", Wide(kJapan), {"Did not find COM in '?\?'\n"}, std::nullopt, true},
       {"bestFitLetter",
        Wide(u"run \u0100 COM1"),
        {PatchedLine("run A COM3")},
        Wide(u"run \u0100 COM3"),
        true},
       {"surrogatePair",
        Wide(u"run \U0001F600 COM1"),
        {PatchedLine("run ?? COM3")},
        Wide(u"run \U0001F600 COM3"),
        true},
       /* The ANSI form shows "COM1" where the stored text has fullwidth letters: only the
          stored text decides. */
       {"fullwidthComIsNoCom",
        Wide(u"run \uFF23\uFF2F\uFF2D1 COM2"),
        {PatchedLine("run COM1 COM3")},
        Wide(u"run \uFF23\uFF2F\uFF2D1 COM3"),
        true},
       {"onlyFullwidthCom",
        Wide(u"run \uFF23\uFF2F\uFF2D1"),
        {"Did not find COM in 'run COM1'\n"},
        std::nullopt,
        true},
       {"japaneseNoNul",
        Wide(kJapan + u" COM1", 1, false),
        {PatchedLine("?? COM3")},
        Wide(kJapan + u" COM3"),
        true},
       {"japaneseInnerNul",
        Wide(kJapan + u" COM1" + u'\0' + u"tail"),
        {PatchedLine("?? COM3")},
        Wide(kJapan + u" COM3"),
        true},
       {"latin1Only",
        Wide(u"run \u00E9\u20AC COM1"),
        {PatchedLine("run \xe9\x80 COM3")},
        Wide(u"run \u00E9\u20AC COM3"),
        true},
       /* The limits count the ANSI bytes, as for any command line. */
       {"of1023Bytes",
        Wide(of1022),
        {PatchedLine("??" + std::string(1015, 'x') + " COM3")},
        Wide(of1022patched),
        true},
       {"of1024Bytes",
        Wide(WideOfLength(1023)),
        {"Failed to query autoconn value: err 0, type 1, len 1024\n"},
        std::nullopt,
        true},
       {"of1025Bytes",
        Wide(WideOfLength(1024)),
        {"Failed to query autoconn value: err 234, type 1, len 1025\n", kAutoError3},
        std::nullopt,
        false},
       {"expandString",
        Wide(kJapan + u" COM1", 2),
        {"Failed to query autoconn value: err 0, type 2, len 8\n"},
        std::nullopt,
        true},
   };
}

class WidePatchTest : public LogicTest, public ::testing::WithParamInterface<WideCase> {};

TEST_P(WidePatchTest, KeepsEveryOtherCharacter) {
   const WideCase &c = GetParam();
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", c.stored);
   testbed::SetValue(kAutoKey, "ListenToWTSDeleteCmd", Wide(kJapan + u" COM1"));
   KnowView();

   EXPECT_EQ(SBConfigurePort(3), c.result);

   EXPECT_THAT(TakeLog(), ElementsAreArray(Concat({kHostLine3}, c.lines)));
   EXPECT_EQ(testbed::GetValue(kPortKey, "Host"), Text("COM3"));
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), c.after ? c.after : c.stored);
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSDeleteCmd"), Wide(kJapan + u" COM1"));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, WidePatchTest, ::testing::ValuesIn(WideCases()),
                         [](const ::testing::TestParamInfo<WideCase> &info) {
                            return std::string(info.param.name);
                         });

}  // namespace

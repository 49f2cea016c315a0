/*
 * wideTextTest.cpp --
 *
 *    Command lines holding characters that the ANSI code page (Windows-1252
 *    on the tests' machines) lacks, on any tests' machine (under Wine too).
 *    First what the ANSI registry call makes of them, so that the simulated
 *    machine's conversion is held to Wine's; then the patch of the
 *    session-create command, which must keep every such character as stored
 *    while the log shows the ANSI form, with the calls each road makes and
 *    the wide calls failing; last the session commands, started with their
 *    text as stored (the recorder writes such a line in UTF-8, as the
 *    simulated machine records it).
 */

#include "logicFixture.h"
#include "win/faults.h"

namespace {

using faults::Op;
using testbed::Text;
using testbed::Value;
using testbed::Wide;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

/* 日本 ("Japan"), which Windows-1252 shows as "??". */
const std::u16string kJapan = u"\u65E5\u672C";
const char kJapanUtf8[] = "\xe6\x97\xa5\xe6\x9c\xac";

const char kHostLine3[] =
    "Writing 'COM3' to 'SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port "
    "Monitor For Corvane\\Ports\\SBGX:':'Host'\n";
const char kAutoError3[] = "Error writing COM3 to Scribant autoconnect command\n";
const char kInvokeFailed[] = "Failed to invoke autoconnect helper\n";

std::string PatchedLine(const std::string &text) {
   return "Writing '" + text + "' to 'SOFTWARE\\Scribant\\SBAutoConnect':'ListenToWTSCreatCmd'\n";
}

/* cmd.exe writing into the folder 日本; "created" or "deleted" names the file. */
std::u16string EchoInto(const std::u16string &file, char16_t digit = u'1') {
   return u"C:\\windows\\system32\\cmd.exe /c echo COM" + std::u16string(1, digit) + u" > C:\\" +
          kJapan + u"\\" + file + u".txt";
}

/* The same as the log shows it. */
std::string EchoAnsi(const std::string &file, char digit = '1') {
   return std::string("C:\\windows\\system32\\cmd.exe /c echo COM") + digit + " > C:\\??\\" + file +
          ".txt";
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
   std::u16string of1022 = WideOfLength(1022);
   std::u16string of1022patched = of1022.substr(0, 1021) + u"3";
   return {
       {"japaneseAfter",
        Wide(EchoInto(u"created")),
        {PatchedLine(EchoAnsi("created", '3'))},
        Wide(EchoInto(u"created", u'3')),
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

/* Calls of each operation on the command line's road, as (A, W). */
std::pair<uint64_t, uint64_t> CallsOf(Op ansi, Op wide) {
   return {faults::CallCount(ansi), faults::CallCount(wide)};
}

std::pair<uint64_t, uint64_t> Counts(uint64_t ansi, uint64_t wide) {
   return {ansi, wide};
}

TEST_F(LogicTest, AnsiOnlyCommandLineKeepsTheAnsiCalls) {
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(u"run \u00E9 COM1"));
   KnowView();
   faults::ResetCounts();

   EXPECT_TRUE(SBConfigurePort(3));

   /* Read once more as stored, to learn that the ANSI text holds it; written as ever. */
   EXPECT_EQ(CallsOf(Op::RegQueryValueExA, Op::RegQueryValueExW), Counts(1, 1));
   EXPECT_EQ(CallsOf(Op::RegSetValueExA, Op::RegSetValueExW), Counts(2, 0));
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), Wide(u"run \u00E9 COM3"));
}

TEST_F(LogicTest, WideCommandLineIsWrittenWide) {
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(EchoInto(u"created")));
   KnowView();
   faults::ResetCounts();

   EXPECT_TRUE(SBConfigurePort(3));

   EXPECT_EQ(CallsOf(Op::RegSetValueExA, Op::RegSetValueExW), Counts(1, 1));
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), Wide(EchoInto(u"created", u'3')));
}

/* A wide call of the patch failing: the command line fails, and stays as stored. */
struct WideFaultCase {
   const char *name;
   Op failing;
   std::vector<std::string> lines;
};

void PrintTo(const WideFaultCase &c, std::ostream *os) {
   *os << c.name;
}

std::vector<WideFaultCase> WideFaultCases() {
   return {
       /* The length is the ANSI query's, its NUL counted. */
       {"query",
        Op::RegQueryValueExW,
        {kHostLine3,
         Format("Failed to query autoconn value: err 5, type 1, len %d\n",
                static_cast<int>(EchoAnsi("created").size() + 1)),
         kAutoError3}},
       {"write",
        Op::RegSetValueExW,
        {kHostLine3, PatchedLine(EchoAnsi("created", '3')), kAutoError3}},
   };
}

class WideFaultTest : public LogicTest, public ::testing::WithParamInterface<WideFaultCase> {};

TEST_P(WideFaultTest, FailsTheCommandLine) {
   const WideFaultCase &c = GetParam();
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(EchoInto(u"created")));
   KnowView();
   faults::FailCall(c.failing, 1, win::ERROR_ACCESS_DENIED);

   EXPECT_FALSE(SBConfigurePort(3));

   EXPECT_THAT(TakeLog(), ElementsAreArray(c.lines));
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), Wide(EchoInto(u"created")));
}

INSTANTIATE_TEST_SUITE_P(WideCalls, WideFaultTest, ::testing::ValuesIn(WideFaultCases()),
                         [](const ::testing::TestParamInfo<WideFaultCase> &info) {
                            return std::string(info.param.name);
                         });

/* --- The session commands ------------------------------------------------------ */

/* The recorder's command line with the arguments, as stored. */
std::u16string ConnectorWith(const std::u16string &arguments) {
   std::string program = kConnector;
   return u"\"" + std::u16string(program.begin(), program.end()) + u"\"" + arguments;
}

/* The same with the arguments in 8-bit text (ANSI or UTF-8). */
std::string ConnectorWith(const std::string &arguments) {
   return std::string("\"") + kConnector + "\"" + arguments;
}

struct WideSyncCase {
   const char *name;
   bool create;
   std::u16string stored;
   std::string shown;   /* in the log */
   std::string started; /* as the recorder writes it */
   bool wide;           /* started with CreateProcessW */
};

void PrintTo(const WideSyncCase &c, std::ostream *os) {
   *os << c.name;
}

std::vector<WideSyncCase> WideSyncCases() {
   const std::string japan = kJapanUtf8;
   return {
       {"create", true, ConnectorWith(u" /connect COM1 /label " + kJapan),
        ConnectorWith(std::string(" /connect COM1 /label ??")),
        ConnectorWith(" /connect COM1 /label " + japan), true},
       {"delete", false, ConnectorWith(u" /disconnect /label " + kJapan),
        ConnectorWith(std::string(" /disconnect /label ??")),
        ConnectorWith(" /disconnect /label " + japan), true},
       {"bestFitOnly", true, ConnectorWith(u" /label \u0100"),
        ConnectorWith(std::string(" /label A")), ConnectorWith(std::string(" /label \xc4\x80")),
        true},
       {"ansiOnly", true, ConnectorWith(u" /label \u00E9"),
        ConnectorWith(std::string(" /label \xe9")), ConnectorWith(std::string(" /label \xe9")),
        false},
   };
}

class WideSyncTest : public LogicTest, public ::testing::WithParamInterface<WideSyncCase> {};

TEST_P(WideSyncTest, RunsTheCommandAsStored) {
   const WideSyncCase &c = GetParam();
   testbed::AddProgram(kConnector);
   testbed::SetValue(kAutoKey, c.create ? "ListenToWTSCreatCmd" : "ListenToWTSDeleteCmd",
                     Wide(c.stored));
   KnowView();
   faults::ResetCounts();

   EXPECT_TRUE(SBSync(c.create));

   EXPECT_THAT(TakeLog(), ElementsAre("SBSync: invoking '" + c.shown + "'\n"));
   EXPECT_THAT(testbed::AwaitProcesses(1), ElementsAre(c.started));
   EXPECT_EQ(CallsOf(Op::CreateProcessA, Op::CreateProcessW), c.wide ? Counts(0, 1) : Counts(1, 0));
}

INSTANTIATE_TEST_SUITE_P(Commands, WideSyncTest, ::testing::ValuesIn(WideSyncCases()),
                         [](const ::testing::TestParamInfo<WideSyncCase> &info) {
                            return std::string(info.param.name);
                         });

/* A call of the wide session road failing: nothing runs. */
struct WideSyncFaultCase {
   const char *name;
   Op failing;
   std::vector<std::string> lines;
   std::pair<uint64_t, uint64_t> starts; /* calls of CreateProcessA and W */
};

void PrintTo(const WideSyncFaultCase &c, std::ostream *os) {
   *os << c.name;
}

std::vector<WideSyncFaultCase> WideSyncFaultCases() {
   return {
       {"query", Op::RegQueryValueExW, {kInvokeFailed}, Counts(0, 0)},
       {"start",
        Op::CreateProcessW,
        {"SBSync: invoking '" + ConnectorWith(std::string(" /label ??")) + "'\n", kInvokeFailed},
        Counts(0, 1)},
   };
}

class WideSyncFaultTest : public LogicTest,
                          public ::testing::WithParamInterface<WideSyncFaultCase> {};

TEST_P(WideSyncFaultTest, RunsNothing) {
   const WideSyncFaultCase &c = GetParam();
   testbed::AddProgram(kConnector);
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(ConnectorWith(u" /label " + kJapan)));
   KnowView();
   faults::ResetCounts();
   faults::FailCall(c.failing, 1, win::ERROR_ACCESS_DENIED);

   EXPECT_FALSE(SBSync(true));

   EXPECT_THAT(TakeLog(), ElementsAreArray(c.lines));
   EXPECT_EQ(CallsOf(Op::CreateProcessA, Op::CreateProcessW), c.starts);
   EXPECT_THAT(testbed::Processes(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(WideCalls, WideSyncFaultTest, ::testing::ValuesIn(WideSyncFaultCases()),
                         [](const ::testing::TestParamInfo<WideSyncFaultCase> &info) {
                            return std::string(info.param.name);
                         });

/* Both handles of the started program are closed at once, on the wide road too. */
TEST_F(LogicTest, WideSyncClosesBothHandles) {
   testbed::AddProgram(kConnector);
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(ConnectorWith(u" /label " + kJapan)));
   KnowView();
   faults::ResetCounts();

   EXPECT_TRUE(SBSync(true));

   EXPECT_EQ(faults::CallCount(Op::CloseHandle), 2u);
   EXPECT_THAT(faults::OpenHandles(), IsEmpty());
   EXPECT_THAT(testbed::AwaitProcesses(1),
               ElementsAre(ConnectorWith(" /label " + std::string(kJapanUtf8))));
}

}  // namespace

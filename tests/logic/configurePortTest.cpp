/*
 * configurePortTest.cpp --
 *
 *    The port monitor's "Host" and the COM digit of the session-create
 *    command: every shape of stored command line, as the registry answers it.
 */

#include "logicFixture.h"

namespace {

using testbed::Text;
using testbed::Value;
using testbed::Wide;
using ::testing::ElementsAreArray;

// Holds only for SBConfigurePort(3); tests with another port spell out their own line. It comes
// first in the log because "Host" is written before the autoconnect command is looked at.
const char kHostLine3[] =
    "Writing 'COM3' to 'SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port "
    "Monitor For Corvane\\Ports\\SBGX:':'Host'\n";
// Follows the query failure line in just those cases where SBConfigurePort(3) returns false.
const char kAutoError3[] = "Error writing COM3 to Scribant autoconnect command\n";

// The text is what the log shows, in the machine's ANSI code page, which can differ from the
// characters stored in the registry.
std::string PatchedLine(const std::string &text) {
   return "Writing '" + text + "' to 'SOFTWARE\\Scribant\\SBAutoConnect':'ListenToWTSCreatCmd'\n";
}

/* A command line of n characters ending in " COM1". */
std::string CommandOfLength(size_t n) {
   // n must be at least 5, the length of the tail. The digit is then the last character, at index
   // n - 1, which is why the patched strings are built with substr(0, n - 1) and "3".
   std::string tail = " COM1";
   return std::string(n - tail.size(), 'x') + tail;
}

struct PortCase {
   const char *name;
   std::optional<Value> stored;    /* nullopt: "ListenToWTSCreatCmd" absent */
   std::vector<std::string> lines; /* after the "Host" line */
   // Given also where the text does not change, as in "digitAlreadyRight", because there the value
   // is still rewritten.
   std::optional<Value> after;     /* nullopt: unchanged */
   // True does not mean that the command was patched. A command with no usable COM digit, or a
   // value of the wrong type, is logged and left alone and still gives true; false is for a query
   // that returns an error.
   bool result;
   win::UINT codePage = 1252; /* the machine's ANSI code page */
};

void PrintTo(const PortCase &c, std::ostream *os) {
   *os << c.name;
}

std::vector<PortCase> PortCases() {
   // With its NUL this is 1023 bytes, the longest terminated command that is accepted.
   std::string of1022 = CommandOfLength(1022);
   std::string of1022patched = of1022.substr(0, 1021) + "3";
   // For storing without a NUL: 1023 characters are then 1023 bytes. With a NUL they would be 1024
   // and be refused.
   std::string of1023 = CommandOfLength(1023);
   std::string of1023patched = of1023.substr(0, 1022) + "3";
   /* 1023 units, one of them a letter that Windows-1252 shows by its look-alike. */
   std::u16string wide1023 = u"\u0101" + std::u16string(1017, u'x') + u" COM1";
   // One letter, 1017 of padding and " COM1" make 1023 units. The log shows the plain "a", but the
   // case expects the registry to keep U+0101, so writing the ANSI text back would lose the
   // letter.
   std::string wide1023shown = "a" + std::string(1017, 'x') + " COM3";
   // Only the first "COM", in capitals, is considered. One digit must follow it, and then the end,
   // a blank, a tab or a newline; otherwise the log quotes what came after "COM", so "run COM12 x"
   // gives "12 x". Byte 0xA0 does not count as a blank. By size, 1024 bytes are read without error
   // but refused, with true, while 1025 give error 234, more data than the buffer holds, and
   // false. A missing NUL is added on writing back if the result stays within 1023 bytes.
   return {
       {"blank",
        Text("run COM1 /session"),
        {PatchedLine("run COM3 /session")},
        Text("run COM3 /session"),
        true},
       {"tab",
        Text("run COM1\t/session"),
        {PatchedLine("run COM3\t/session")},
        Text("run COM3\t/session"),
        true},
       {"newline", Text("run COM1\n"), {PatchedLine("run COM3\n")}, Text("run COM3\n"), true},
       {"atTheEnd", Text("run COM1"), {PatchedLine("run COM3")}, Text("run COM3"), true},
       {"colon", Text("run COM1: x"), {"Bad COM value at 1: x\n"}, std::nullopt, true},
       {"comma", Text("run COM1,x"), {"Bad COM value at 1,x\n"}, std::nullopt, true},
       {"twoDigits", Text("run COM12 x"), {"Bad COM value at 12 x\n"}, std::nullopt, true},
       {"letter", Text("run COMX"), {"Bad COM value at X\n"}, std::nullopt, true},
       {"endsInCom", Text("run COM"), {"Bad COM value at \n"}, std::nullopt, true},
       {"lowerCase", Text("run com1"), {"Did not find COM in 'run com1'\n"}, std::nullopt, true},
       {"firstOccurrenceOnly",
        Text("COMX COM1"),
        {"Bad COM value at X COM1\n"},
        std::nullopt,
        true},
       {"commandWord",
        Text("/COMMAND run COM1"),
        {"Bad COM value at MAND run COM1\n"},
        std::nullopt,
        true},
       {"digitAlreadyRight", Text("run COM3"), {PatchedLine("run COM3")}, Text("run COM3"), true},
       {"noNul", Text("run COM1", 1, false), {PatchedLine("run COM3")}, Text("run COM3"), true},
       {"innerNul",
        Text(std::string("run COM1\0 tail", 14)),
        {PatchedLine("run COM3")},
        Text("run COM3"),
        true},
       {"innerNulUnpatched",
        Text(std::string("run\0 COM1", 9)),
        {"Did not find COM in 'run'\n"},
        std::nullopt,
        true},
       {"empty", Value{1, {}}, {"Did not find COM in ''\n"}, std::nullopt, true},
       {"highBytes",
        Text("run COM\xb2 COM1\xa0"),
        {"Bad COM value at \xb2 COM1\xa0\n"},
        std::nullopt,
        true},
       {"highByteAfterDigit",
        Text("run COM1\xa0"),
        {"Bad COM value at 1\xa0\n"},
        std::nullopt,
        true},
       {"of1023Bytes", Text(of1022), {PatchedLine(of1022patched)}, Text(of1022patched), true},
       /* Stored without its NUL, 1023 bytes run in the session road: written back without
        * it, so that the session road still runs it (with it, 1024 bytes, it would not). */
       {"of1023BytesWithoutNul",
        Text(of1023, 1, false),
        {PatchedLine(of1023patched)},
        Text(of1023patched, 1, false),
        true},
       {"of1023UnitsWithoutNulWide",
        Wide(wide1023, 1, false),
        {PatchedLine(wide1023shown)},
        Wide(wide1023.substr(0, 1022) + u"3", 1, false),
        true},
       {"of1022BytesWithoutNul",
        Text(of1022, 1, false),
        {PatchedLine(of1022patched)},
        Text(of1022patched),
        true},
       {"of1024Bytes",
        Text(CommandOfLength(1023)),
        {"Failed to query autoconn value: err 0, type 1, len 1024\n"},
        std::nullopt,
        true},
       {"of1025Bytes",
        Text(CommandOfLength(1024)),
        {"Failed to query autoconn value: err 234, type 1, len 1025\n", kAutoError3},
        std::nullopt,
        false},
       {"absent",
        std::nullopt,
        {"Failed to query autoconn value: err 2, type 0, len 1024\n", kAutoError3},
        std::nullopt,
        false},
       {"expandString",
        Text("run COM1", 2),
        {"Failed to query autoconn value: err 0, type 2, len 9\n"},
        std::nullopt,
        true},
       {"dword",
        testbed::Dword(1),
        {"Failed to query autoconn value: err 0, type 4, len 4\n"},
        std::nullopt,
        true},
       /*
        * Double-byte code pages: the second byte of a character may be 0x43, "C"; it never
        * starts "COM". In 932 イ is 0x83 0x43; in 936 丆 0x81 0x43; in 949 갅 0x81 0x43; in
        * 950 七 0xA4 0x43.
        */
       {"cp932TrailByteIsNoC",
        Wide(u"C:\\SB\\sbconn.exe -label \u30A4OM1 -port COM1"),
        {PatchedLine("C:\\SB\\sbconn.exe -label \x83\x43OM1 -port COM3")},
        Wide(u"C:\\SB\\sbconn.exe -label \u30A4OM1 -port COM3"),
        true,
        932},
       {"cp932OnlyTrailByte",
        Wide(u"run \u30A4OM1"),
        {"Did not find COM in 'run \x83\x43OM1'\n"},
        std::nullopt,
        true,
        932},
       {"cp932BadValueAfterTrailByte",
        Wide(u"run \u30A4OMX COM1:"),
        {"Bad COM value at 1:\n"},
        std::nullopt,
        true,
        932},
       {"cp932SingleByteKatakana",
        Wide(u"\uFF76\uFF85 COM1"),
        {PatchedLine("\xb6\xc5 COM3")},
        Wide(u"\uFF76\uFF85 COM3"),
        true,
        932},
       /* A character 932 lacks: the wide road, which walks characters as well. */
       {"cp932WideRoad",
        Wide(u"run \u0160 \u30A4OM1 COM1"),
        {PatchedLine("run ? \x83\x43OM1 COM3")},
        Wide(u"run \u0160 \u30A4OM1 COM3"),
        true,
        932},
       {"cp936TrailByteIsNoC",
        Wide(u"run \u4E06OM1 COM1"),
        {PatchedLine("run \x81\x43OM1 COM3")},
        Wide(u"run \u4E06OM1 COM3"),
        true,
        936},
       {"cp949TrailByteIsNoC",
        Wide(u"run \uAC05OM1 COM1"),
        {PatchedLine("run \x81\x43OM1 COM3")},
        Wide(u"run \uAC05OM1 COM3"),
        true,
        949},
       {"cp950TrailByteIsNoC",
        Wide(u"run \u4E03OM1 COM1"),
        {PatchedLine("run \xa4\x43OM1 COM3")},
        Wide(u"run \u4E03OM1 COM3"),
        true,
        950},
       /* A single-byte code page other than 1252: bytes above 127 are letters, nothing more. */
       {"cp1251Cyrillic",
        Wide(u"\u0417\u0430\u043F\u0443\u0441\u043A COM1"),
        {PatchedLine("\xc7\xe0\xef\xf3\xf1\xea COM3")},
        Wide(u"\u0417\u0430\u043F\u0443\u0441\u043A COM3"),
        true,
        1251},
   };
}

class ConfigurePortTest : public LogicTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(ConfigurePortTest, PatchesOnlyASingleDigit) {
   const PortCase &c = GetParam();
   // A machine whose ANSI code page cannot be set to the one wanted skips the case, since its
   // expected bytes hold only for that code page.
   if (!testbed::UseCodePage(c.codePage)) {
      GTEST_SKIP() << "the ANSI code page is not " << c.codePage;
   }
   // Creates the key even when nothing is stored, so that "absent" tests a missing value;
   // AutoconnectNotInstalledStillWritesHost covers the missing key.
   testbed::CreateKey(kAutoKey);
   if (c.stored) {
      testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", *c.stored);
   }
   // The delete command also contains a COM1, so the check at the end would catch a patch applied
   // to the wrong value.
   testbed::SetValue(kAutoKey, "ListenToWTSDeleteCmd", Text("stop COM1"));
   KnowView();

   EXPECT_EQ(SBConfigurePort(3), c.result);

   EXPECT_THAT(TakeLog(), ElementsAreArray(Concat({kHostLine3}, c.lines)));
   // "Host" must be written in each case, also where the command is refused or the result is
   // false.
   EXPECT_EQ(testbed::GetValue(kPortKey, "Host"), Text("COM3"));
   // Compares whole values, type and bytes included, so a change of type or a NUL gained or lost
   // fails too. When both are nullopt, it checks that the missing value was not created.
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), c.after ? c.after : c.stored);
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSDeleteCmd"), Text("stop COM1"));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ConfigurePortTest, ::testing::ValuesIn(PortCases()),
                         [](const ::testing::TestParamInfo<PortCase> &info) {
                            return std::string(info.param.name);
                         });

TEST_F(LogicTest, PortMonitorMissingIsCreatedWithItsParents) {
   // Nothing is set under kPortKey, so the write of "Host" has to create the path down to the port
   // itself.
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text("run COM1"));
   KnowView();

   // Port 7 instead of 3 shows that both the name and the digit come from the argument.
   EXPECT_TRUE(SBConfigurePort(7));

   EXPECT_THAT(TakeLog(), ::testing::ElementsAre(
                              "Writing 'COM7' to "
                              "'SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\"
                              "Scribant Print Port Monitor For Corvane\\Ports\\SBGX:':'Host'\n",
                              PatchedLine("run COM7")));
   EXPECT_EQ(testbed::GetValue(kPortKey, "Host"), Text("COM7"));
}

TEST_F(LogicTest, HostAlreadyRightIsRewritten) {
   testbed::SetValue(kPortKey, "Host", Text("COM3"));
   // A neighbouring value that must survive, which shows that the existing key is written into and
   // not replaced.
   testbed::SetValue(kPortKey, "Other", Text("kept"));
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text("run COM3"));
   KnowView();

   EXPECT_TRUE(SBConfigurePort(3));

   // Both values already hold COM3 and both writes are logged all the same: the old content is not
   // compared first.
   EXPECT_THAT(TakeLog(), ::testing::ElementsAre(kHostLine3, PatchedLine("run COM3")));
   EXPECT_EQ(testbed::GetValue(kPortKey, "Host"), Text("COM3"));
   EXPECT_EQ(testbed::GetValue(kPortKey, "Other"), Text("kept"));
}

TEST_F(LogicTest, AutoconnectNotInstalledStillWritesHost) {
   KnowView();

   EXPECT_FALSE(SBConfigurePort(3));

   // The "Host" line comes first and the value stays written, so a false result does not mean that
   // nothing changed.
   EXPECT_THAT(TakeLog(), ::testing::ElementsAre(kHostLine3, kAutoError3));
   EXPECT_EQ(testbed::GetValue(kPortKey, "Host"), Text("COM3"));
   // Looking for the command must not create the key, which would leave traces of a product that
   // is not installed.
   EXPECT_FALSE(testbed::KeyExists(kAutoKey));
}

TEST_F(LogicTest, PortTenAndAboveIsNeverPatched) {
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text("run COM1"));
   KnowView();

   EXPECT_TRUE(SBConfigurePort(10));

   std::vector<std::string> log = TakeLog();
   // Stops the test if the count is wrong, since the lines below index into the log.
   ASSERT_EQ(log.size(), 2u);
   EXPECT_EQ(log[0], "Writing 'COM10' to '" + std::string(kPortKey) + "':'Host'\n");
   // "COM1" in the command is well formed, so it is the port that causes the refusal: 10 does not
   // fit in the place of one digit. The command stays at COM1 while "Host" already says COM10, and
   // the result is still true.
   EXPECT_EQ(log[1], "Bad COM value at 1\n");
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), Text("run COM1"));
}

TEST_F(LogicTest, FirstAccessOfTheProcessDeterminesTheView) {
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text("run COM1"));

   // KnowView() is left out on purpose. This is the process's first registry access, so the lines
   // on the registry view come before those of the port.
   EXPECT_TRUE(SBConfigurePort(3));

   EXPECT_THAT(TakeLog(),
               ElementsAreArray(Concat(ViewLines(), {kHostLine3, PatchedLine("run COM3")})));
}

}  // namespace

/*
 * What the session road ran, the configuring road leaves runnable: a create
 * command of 1023 bytes stored without its NUL, in its ANSI form and in its
 * stored form (a letter Windows-1252 shows by its look-alike), runs before
 * the patch and after it.
 */
TEST_F(LogicTest, CommandOf1023BytesRunsBeforeAndAfterThePatch) {
   testbed::AddProgram(kConnector);
   const std::string program = std::string("\"") + kConnector + "\" /";
   // Each pass stores its own command over the one the previous pass left patched.
   for (bool wide : {false, true}) {
      SCOPED_TRACE(wide ? "stored form" : "ANSI form");
      // The 6 stands for the one letter that differs between the forms and the five characters of
      // " COM1", so the total is 1023.
      std::string padding(1023 - program.size() - 6, 'x');
      std::string shown = program + (wide ? "a" : "x") + padding + " COM1";
      std::u16string stored;
      for (char c : program + padding) {
         // Widening one char at a time is right only while the connector's path is plain ASCII.
         stored += static_cast<char16_t>(c);
      }
      // Puts the letter between the program and the padding, at the same position as in shown, so
      // that the two differ in that letter alone.
      stored = stored.substr(0, program.size()) + (wide ? u"\u0101" : u"x") +
               stored.substr(program.size()) + u" COM1";
      // The test rests on this exact length; a wrong one would test a different limit, so it stops
      // here.
      ASSERT_EQ(shown.size(), 1023u);
      ASSERT_EQ(stored.size(), 1023u);
      testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(stored, 1, false));
      KnowView();

      EXPECT_TRUE(SBSync(true));
      EXPECT_TRUE(SBConfigurePort(3));
      // The run that matters: had the patch added a NUL, the value would be 1024 bytes and this
      // call would refuse it, as SyncCases' "of1024Bytes" shows.
      EXPECT_TRUE(SBSync(true));

      // The digit is the last of 1023 characters, at index 1022.
      std::string patched = shown.substr(0, 1022) + "3";
      EXPECT_THAT(TakeLog(), ::testing::ElementsAre("SBSync: invoking '" + shown + "'\n",
                                                    kHostLine3, PatchedLine(patched),
                                                    "SBSync: invoking '" + patched + "'\n"));
      // The stored form must still hold U+0101 and still lack its NUL, though the log lines show a
      // plain "a".
      EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"),
                Wide(stored.substr(0, 1022) + u"3", 1, false));
   }
}

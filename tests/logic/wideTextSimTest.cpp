/*
 * wideTextSimTest.cpp --
 *
 *    Command lines that the ANSI code page cannot hold, where only the
 *    simulated machine shows it: which calls each road makes, the wide
 *    calls failing, and the session commands started with their text as
 *    stored (the machine records such a line in UTF-8).
 */

#include "win/faults.h"
#include "logicFixture.h"
#include "winsim/winsim.h"

namespace {

using faults::Op;
using testbed::Wide;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two UTF-16 units, neither in Windows-1252, so the ANSI form of a line holding them has one '?'
// for each and stays as long as the stored text.
const std::u16string kJapan = u"\u65E5\u672C";
const char kJapanUtf8[] = "\xe6\x97\xa5\xe6\x9c\xac";
const char kCmd[] = "C:\\windows\\system32\\cmd.exe";

// The port's "Host" value is written before the command line is touched, so this line is logged
// even when the patch then fails.
const char kHostLine3[] =
    "Writing 'COM3' to 'SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port "
    "Monitor For Corvane\\Ports\\SBGX:':'Host'\n";
const char kAutoError3[] = "Error writing COM3 to Scribant autoconnect command\n";
const char kInvokeFailed[] = "Failed to invoke autoconnect helper\n";

/* cmd.exe writing into the folder 日本; "created" or "deleted" names the file. */
std::u16string EchoInto(const std::u16string &file, char16_t digit = u'1') {
   // The default digit gives the line as stored; '3' gives what SBConfigurePort(3) must leave
   // behind, with the folder's name untouched.
   return u"C:\\windows\\system32\\cmd.exe /c echo COM" + std::u16string(1, digit) + u" > C:\\" +
          kJapan + u"\\" + file + u".txt";
}

// The log's form of EchoInto. For "created" it is 60 bytes long, 61 with the NUL.
std::string EchoAnsi(const std::string &file, char digit = '1') {
   return std::string("C:\\windows\\system32\\cmd.exe /c echo COM") + digit + " > C:\\??\\" + file +
          ".txt";
}

// Takes no digit, because the session commands run here without a port being configured first, so
// the line still says COM1.
std::string EchoUtf8(const std::string &file) {
   return std::string("C:\\windows\\system32\\cmd.exe /c echo COM1 > C:\\") + kJapanUtf8 + "\\" +
          file + ".txt";
}

/* Calls of each operation on the command line's road, as (A, W). */
std::pair<uint64_t, uint64_t> Calls(Op ansi, Op wide) {
   return {faults::CallCount(ansi), faults::CallCount(wide)};
}

TEST_F(LogicTest, AnsiOnlyCommandLineKeepsTheAnsiCalls) {
   // U+00E9 is in Windows-1252 and survives the trip to ANSI and back, so this line may take the
   // ANSI road.
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(u"run \u00E9 COM1"));
   KnowView();
   faults::ResetCounts();

   EXPECT_TRUE(SBConfigurePort(3));

   /* Read once more as stored, to learn that the ANSI text holds it; written as ever. */
   EXPECT_EQ(Calls(Op::RegQueryValueExA, Op::RegQueryValueExW), std::make_pair(1ul, 1ul));
   // One ANSI write is the "Host" value, the other the patched command line.
   EXPECT_EQ(Calls(Op::RegSetValueExA, Op::RegSetValueExW), std::make_pair(2ul, 0ul));
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), Wide(u"run \u00E9 COM3"));
}

TEST_F(LogicTest, WideCommandLineIsWrittenWide) {
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(EchoInto(u"created")));
   KnowView();
   faults::ResetCounts();

   EXPECT_TRUE(SBConfigurePort(3));

   // "Host" still goes through the ANSI call; only the command line moves to the wide one.
   EXPECT_EQ(Calls(Op::RegSetValueExA, Op::RegSetValueExW), std::make_pair(1ul, 1ul));
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), Wide(EchoInto(u"created", u'3')));
}

TEST_F(LogicTest, WideQueryFailingFailsTheCommandLine) {
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(EchoInto(u"created")));
   KnowView();
   // The ANSI query before it still succeeds, which is why the expected message has a type and a
   // length next to error 5, access denied.
   faults::FailCall(Op::RegQueryValueExW, 1, win::ERROR_ACCESS_DENIED);

   EXPECT_FALSE(SBConfigurePort(3));

   /* The length is the ANSI query's, its NUL counted. */
   EXPECT_THAT(TakeLog(),
               ElementsAre(kHostLine3,
                           Format("Failed to query autoconn value: err 5, type 1, len %d\n",
                                  static_cast<int>(EchoAnsi("created").size() + 1)),
                           kAutoError3));
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), Wide(EchoInto(u"created")));
}

TEST_F(LogicTest, WideWriteFailingFailsTheCommandLine) {
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(EchoInto(u"created")));
   KnowView();
   // The "Writing" line is logged before the call, so it appears although nothing is stored.
   faults::FailCall(Op::RegSetValueExW, 1, win::ERROR_ACCESS_DENIED);

   EXPECT_FALSE(SBConfigurePort(3));

   EXPECT_THAT(TakeLog(),
               ElementsAre(kHostLine3,
                           "Writing '" + EchoAnsi("created", '3') +
                               "' to 'SOFTWARE\\Scribant\\SBAutoConnect':'ListenToWTSCreatCmd'\n",
                           kAutoError3));
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), Wide(EchoInto(u"created")));
}

/* The session commands. */
struct WideSyncCase {
   const char *name;
   bool create;
   std::u16string stored;
   std::string shown;   /* in the log */
   // UTF-8 for a line started wide, the plain ANSI bytes otherwise: U+00E9 is recorded as the
   // single byte E9.
   std::string started; /* as the machine records it */
   bool wide;           /* started with CreateProcessW */
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures
// instead of the struct's raw bytes.
void PrintTo(const WideSyncCase &c, std::ostream *os) {
   *os << c.name;
}

// "bestFitOnly" is the subtle case: U+0100 turns into a plain 'A', so no '?' betrays the loss, and
// only comparing with the stored text shows that the wide call is needed.
std::vector<WideSyncCase> WideSyncCases() {
   return {
       {"create", true, EchoInto(u"created"), EchoAnsi("created"), EchoUtf8("created"), true},
       {"delete", false, EchoInto(u"deleted"), EchoAnsi("deleted"), EchoUtf8("deleted"), true},
       {"bestFitOnly", true, u"C:\\windows\\system32\\cmd.exe /c echo \u0100",
        "C:\\windows\\system32\\cmd.exe /c echo A",
        "C:\\windows\\system32\\cmd.exe /c echo \xc4\x80", true},
       {"ansiOnly", true, u"C:\\windows\\system32\\cmd.exe /c echo \u00E9",
        "C:\\windows\\system32\\cmd.exe /c echo \xe9",
        "C:\\windows\\system32\\cmd.exe /c echo \xe9", false},
   };
}

class WideSyncTest : public LogicTest, public ::testing::WithParamInterface<WideSyncCase> {};

TEST_P(WideSyncTest, RunsTheCommandAsStored) {
   const WideSyncCase &c = GetParam();
   winsim::AddProgram(kCmd);
   testbed::SetValue(kAutoKey, c.create ? "ListenToWTSCreatCmd" : "ListenToWTSDeleteCmd",
                     Wide(c.stored));
   KnowView();
   faults::ResetCounts();

   EXPECT_TRUE(SBSync(c.create));

   EXPECT_THAT(TakeLog(), ElementsAre("SBSync: invoking '" + c.shown + "'\n"));
   EXPECT_THAT(winsim::Processes(), ElementsAre(c.started));
   // Exactly one start in total: the wide road must not try CreateProcessA first, nor the ANSI
   // road CreateProcessW.
   EXPECT_EQ(Calls(Op::CreateProcessA, Op::CreateProcessW),
             c.wide ? std::make_pair(0ul, 1ul) : std::make_pair(1ul, 0ul));
}

INSTANTIATE_TEST_SUITE_P(Commands, WideSyncTest, ::testing::ValuesIn(WideSyncCases()),
                         [](const ::testing::TestParamInfo<WideSyncCase> &info) {
                            // Becomes part of the test's name, so each case name must be unique
                            // and hold only letters, digits and underscores.
                            return std::string(info.param.name);
                         });

TEST_F(LogicTest, WideSyncQueryFailingRunsNothing) {
   winsim::AddProgram(kCmd);
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(EchoInto(u"created")));
   KnowView();
   faults::FailCall(Op::RegQueryValueExW, 1, win::ERROR_ACCESS_DENIED);

   EXPECT_FALSE(SBSync(true));

   // No "invoking" line here, unlike when the start fails: the query fails before there is a
   // command to announce.
   EXPECT_THAT(TakeLog(), ElementsAre(kInvokeFailed));
   EXPECT_THAT(winsim::Processes(), IsEmpty());
}

TEST_F(LogicTest, WideSyncStartFailing) {
   winsim::AddProgram(kCmd);
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(EchoInto(u"created")));
   KnowView();
   faults::FailCall(Op::CreateProcessW, 1, win::ERROR_ACCESS_DENIED);

   EXPECT_FALSE(SBSync(true));

   EXPECT_THAT(TakeLog(),
               ElementsAre("SBSync: invoking '" + EchoAnsi("created") + "'\n", kInvokeFailed));
   EXPECT_THAT(winsim::Processes(), IsEmpty());
}

/* Both handles of the started program are closed at once, on the wide road too. */
TEST_F(LogicTest, WideSyncClosesBothHandles) {
   winsim::AddProgram(kCmd);
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Wide(EchoInto(u"created")));
   KnowView();
   faults::ResetCounts();

   EXPECT_TRUE(SBSync(true));

   // CreateProcess hands over a process and a thread handle. Registry keys are closed with
   // RegCloseKey and do not add to this count; the empty list below rules out one handle closed
   // twice and the other left open.
   EXPECT_EQ(faults::CallCount(Op::CloseHandle), 2u);
   EXPECT_THAT(winsim::OpenHandles(), IsEmpty());
}

}  // namespace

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
using ::testing::ElementsAreArray;

const char kHostLine3[] =
    "Writing 'COM3' to 'SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port "
    "Monitor For Corvane\\Ports\\SBGX:':'Host'\n";
const char kAutoError3[] = "Error writing COM3 to Scribant autoconnect command\n";

std::string PatchedLine(const std::string &text) {
   return "Writing '" + text + "' to 'SOFTWARE\\Scribant\\SBAutoConnect':'ListenToWTSCreatCmd'\n";
}

/* A command line of n characters ending in " COM1". */
std::string CommandOfLength(size_t n) {
   std::string tail = " COM1";
   return std::string(n - tail.size(), 'x') + tail;
}

struct PortCase {
   const char *name;
   std::optional<Value> stored;    /* nullopt: "ListenToWTSCreatCmd" absent */
   std::vector<std::string> lines; /* after the "Host" line */
   std::optional<Value> after;     /* nullopt: unchanged */
   bool result;
};

void PrintTo(const PortCase &c, std::ostream *os) {
   *os << c.name;
}

std::vector<PortCase> PortCases() {
   std::string of1022 = CommandOfLength(1022);
   std::string of1022patched = of1022.substr(0, 1021) + "3";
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
   };
}

class ConfigurePortTest : public LogicTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(ConfigurePortTest, PatchesOnlyASingleDigit) {
   const PortCase &c = GetParam();
   testbed::CreateKey(kAutoKey);
   if (c.stored) {
      testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", *c.stored);
   }
   testbed::SetValue(kAutoKey, "ListenToWTSDeleteCmd", Text("stop COM1"));
   KnowView();

   EXPECT_EQ(SBConfigurePort(3), c.result);

   EXPECT_THAT(TakeLog(), ElementsAreArray(Concat({kHostLine3}, c.lines)));
   EXPECT_EQ(testbed::GetValue(kPortKey, "Host"), Text("COM3"));
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), c.after ? c.after : c.stored);
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSDeleteCmd"), Text("stop COM1"));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ConfigurePortTest, ::testing::ValuesIn(PortCases()),
                         [](const ::testing::TestParamInfo<PortCase> &info) {
                            return std::string(info.param.name);
                         });

TEST_F(LogicTest, PortMonitorMissingIsCreatedWithItsParents) {
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text("run COM1"));
   KnowView();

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
   testbed::SetValue(kPortKey, "Other", Text("kept"));
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text("run COM3"));
   KnowView();

   EXPECT_TRUE(SBConfigurePort(3));

   EXPECT_THAT(TakeLog(), ::testing::ElementsAre(kHostLine3, PatchedLine("run COM3")));
   EXPECT_EQ(testbed::GetValue(kPortKey, "Host"), Text("COM3"));
   EXPECT_EQ(testbed::GetValue(kPortKey, "Other"), Text("kept"));
}

TEST_F(LogicTest, AutoconnectNotInstalledStillWritesHost) {
   KnowView();

   EXPECT_FALSE(SBConfigurePort(3));

   EXPECT_THAT(TakeLog(), ::testing::ElementsAre(kHostLine3, kAutoError3));
   EXPECT_EQ(testbed::GetValue(kPortKey, "Host"), Text("COM3"));
   EXPECT_FALSE(testbed::KeyExists(kAutoKey));
}

TEST_F(LogicTest, PortTenAndAboveIsNeverPatched) {
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text("run COM1"));
   KnowView();

   EXPECT_TRUE(SBConfigurePort(10));

   std::vector<std::string> log = TakeLog();
   ASSERT_EQ(log.size(), 2u);
   EXPECT_EQ(log[0], "Writing 'COM10' to '" + std::string(kPortKey) + "':'Host'\n");
   EXPECT_EQ(log[1], "Bad COM value at 1\n");
   EXPECT_EQ(testbed::GetValue(kAutoKey, "ListenToWTSCreatCmd"), Text("run COM1"));
}

TEST_F(LogicTest, FirstAccessOfTheProcessDeterminesTheView) {
   testbed::SetValue(kAutoKey, "ListenToWTSCreatCmd", Text("run COM1"));

   EXPECT_TRUE(SBConfigurePort(3));

   EXPECT_THAT(TakeLog(),
               ElementsAreArray(Concat(ViewLines(), {kHostLine3, PatchedLine("run COM3")})));
}

}  // namespace

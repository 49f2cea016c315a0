/*
 * backendTest.cpp --
 *
 *    Which virtual serial port is the printing backend, and which guest COM
 *    port serves it.
 */

#include "logicFixture.h"

namespace {

using ::testing::ElementsAreArray;

struct BackendCase {
   const char *value; /* nullptr: key absent */
   // The port number 0 to 3, or -1 when the value names no usable serial port.
   int32_t expected;
};

class BackendTest : public LogicTest, public ::testing::WithParamInterface<BackendCase> {};

TEST_P(BackendTest, ParsesAsTheSerialPattern) {
   const BackendCase &c = GetParam();
   Orvokit_SetVmConfig("vprint.scribantBackend", c.value);

   EXPECT_EQ(VPrintGetSerialBackend(), c.expected);

   std::vector<std::string> expected;
   // An absent key and an empty value are treated alike, and neither logs a "Configured backend"
   // line. Any other value is echoed first and then judged.
   if (c.value == nullptr || c.value[0] == '\0') {
      expected = {"VPrint: No backend configured.\n"};
   } else if (c.expected == -1) {
      expected = {Format("VPrint: Configured backend: %s\n", c.value),
                  "VPrint: Backend not recognized as serial.\n"};
   } else {
      expected = {Format("VPrint: Configured backend: %s\n", c.value),
                  Format("VPrint: Backend matches serial port %d\n", c.expected)};
   }
   EXPECT_THAT(TakeLog(), ElementsAreArray(expected));
}

// The number is read as scanf's %d would read it: blanks before it, a sign, leading zeros and
// trailing text are accepted, so "serial 2" and "serial+2" give 2 and "serial1abc" gives 1. The
// prefix must match exactly and in case. Only 0 to 3 count. 4294967296 is 2^32 and would wrap to 0
// in 32 bits, so it must be refused as out of range; the long run of zeros ending in 1 shows that
// the value is limited, not the digit count.
INSTANTIATE_TEST_SUITE_P(
    Values, BackendTest,
    ::testing::Values(
        BackendCase{nullptr, -1}, BackendCase{"", -1}, BackendCase{"serial0", 0},
        BackendCase{"serial3", 3}, BackendCase{"serial4", -1}, BackendCase{"serial-1", -1},
        BackendCase{"Serial1", -1}, BackendCase{"com1", -1}, BackendCase{" serial1", -1},
        BackendCase{"serial", -1}, BackendCase{"serialX", -1}, BackendCase{"serial1abc", 1},
        BackendCase{"serial 2", 2}, BackendCase{"serial\t\n2", 2}, BackendCase{"serial+2", 2},
        BackendCase{"serial03", 3}, BackendCase{"serial-0", 0}, BackendCase{"serial+-1", -1},
        BackendCase{"serial4294967296", -1}, BackendCase{"serial2147483648", -1},
        BackendCase{"serial-2147483648", -1}, BackendCase{"serial99999999999999999999", -1},
        BackendCase{"serial00000000000000000001", 1}));

TEST_F(LogicTest, BackendReadTwiceLogsTwice) {
   Orvokit_SetVmConfig("vprint.scribantBackend", "serial1");
   EXPECT_EQ(VPrintGetSerialBackend(), 1);
   EXPECT_EQ(VPrintGetSerialBackend(), 1);
   // Two lines for each call: the value is read and logged anew every time, not remembered from
   // the first call.
   EXPECT_EQ(TakeLog().size(), 4u);
}

TEST(ScanPrefixedInt, RangeLimits) {
   int32_t n = 0;
   EXPECT_TRUE(ScanPrefixedInt("x2147483647", "x", &n));
   EXPECT_EQ(n, INT32_MAX);
   // The lower limit needs its own check, because its magnitude, 2147483648, is one more than the
   // largest positive value.
   EXPECT_TRUE(ScanPrefixedInt("x-2147483648", "x", &n));
   EXPECT_EQ(n, INT32_MIN);
   // One past either limit is a failure, not a wrapped or clamped number. So are a sign without
   // digits and a text without the prefix.
   EXPECT_FALSE(ScanPrefixedInt("x2147483648", "x", &n));
   EXPECT_FALSE(ScanPrefixedInt("x-2147483649", "x", &n));
   EXPECT_FALSE(ScanPrefixedInt("x-", "x", &n));
   EXPECT_FALSE(ScanPrefixedInt("", "x", &n));
}

/* COM names and their targets, and the port wanted. */
struct ComCase {
   const char *name;
   // Pairs of a COM name and the device it points to, set in the order given.
   std::vector<std::pair<const char *, const char *>> devices;
   // The N looked for in \Device\SerialN.
   int32_t serialIndex;
   // The COM number found, or 0 when no port matches; 0 is free for this because COM ports count
   // from 1.
   int32_t expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const ComCase &c, std::ostream *os) {
   *os << c.name;
}

class ComPortTest : public LogicTest, public ::testing::WithParamInterface<ComCase> {};

TEST_P(ComPortTest, FindsTheLowestMatchingPort) {
   const ComCase &c = GetParam();
   for (const auto &device : c.devices) {
      testbed::SetDevice(device.first, device.second);
   }

   EXPECT_EQ(VPrintFindComPort(c.serialIndex), c.expected);

   if (c.expected == 0) {
      EXPECT_THAT(TakeLog(), ElementsAreArray({"VPrint: Guest OS has no matching COM port.\n"}));
   } else {
      EXPECT_THAT(TakeLog(), ElementsAreArray({Format("VPrint: Found matching COM port %d: COM%d\n",
                                                      c.expected, c.expected)}));
   }
}

// "twoMatch" sets COM5 before COM2 and expects 2, so the lowest number wins, not the first one
// set. The digits after Serial are compared as a number: Serial10 is not 1, Serial0002 is 2, and
// Serial2Ex still counts as 2. COM12 is not found although its target matches, while COM9 is. The
// target must begin with \Device\Serial in exactly this case, so VirtualSerial1 does not match.
INSTANTIATE_TEST_SUITE_P(
    Devices, ComPortTest,
    ::testing::Values(
        ComCase{"none", {}, 0, 0},
        ComCase{"lowestOfMatching",
                {{"COM1", "\\Device\\Serial1"}, {"COM3", "\\Device\\Serial0"}},
                0,
                3},
        ComCase{"twoMatch", {{"COM5", "\\Device\\Serial0"}, {"COM2", "\\Device\\Serial0"}}, 0, 2},
        ComCase{"serial10IsNotSerial1", {{"COM1", "\\Device\\Serial10"}}, 1, 0},
        ComCase{"otherDevice",
                {{"COM1", "\\Device\\VirtualSerial1"}, {"COM4", "\\Device\\Serial1"}},
                1,
                4},
        ComCase{"caseMatters", {{"COM1", "\\device\\serial1"}}, 1, 0},
        ComCase{"onlyCom12", {{"COM12", "\\Device\\Serial2"}}, 2, 0},
        ComCase{"com9", {{"COM9", "\\Device\\Serial3"}}, 3, 9},
        ComCase{"leadingZeros", {{"COM6", "\\Device\\Serial0002"}}, 2, 6},
        ComCase{"trailingText", {{"COM7", "\\Device\\Serial2Ex"}}, 2, 7}),
    [](const ::testing::TestParamInfo<ComCase> &info) { return std::string(info.param.name); });

}  // namespace

/*
 * logicFixture.cpp --
 *
 *    The logic tests' fixture.
 */

#include "logicFixture.h"
#include "win/faults.h"

#include <stdarg.h>
#include <stdio.h>

// Gives each logic test a reset module and keeps its log lines in order. SetUp routes the log sink
// to Capture, which appends to log_; TakeLog drains it for comparison. ViewLines rebuilds the
// expected view lines from the machine's own answers, so they can be passed to
// ExpectViewDeterminedOnce.
const char kPortKey[] = SCRIBANT_PORT_KEY;
const char kLangKey[] = SCRIBANT_LANG_KEY;
const char kAutoKey[] = SCRIBANT_AUTOCONN_KEY;
const char kConnector[] = "C:\\Program Files\\Scribant\\SBAutoConnect.exe";
const char kNet[] = "C:\\Windows\\system32\\net.exe";

void LogicTest::SetUp() {
   MachineTest::SetUp();
   SBResetModuleState();
   Orvokit_ClearVmConfig();
   Orvokit_FailAsprintfAt(0);
   Orvokit_SetLogSink(&LogicTest::Capture, this);
}

void LogicTest::TearDown() {
   // The sink holds a pointer to this test, so it is removed before the object goes away.
   Orvokit_SetLogSink(nullptr, nullptr);
   SBResetModuleState();
   MachineTest::TearDown();
}

std::vector<std::string> LogicTest::TakeLog() {
   std::vector<std::string> taken;
   // The swap leaves log_ empty, so a later call returns only newer lines.
   taken.swap(log_);
   return taken;
}

std::vector<std::string> LogicTest::ViewLines() {
   win::HMODULE kernel32 = win::GetModuleHandleA("kernel32.dll");
   std::vector<std::string> lines = {
       Format("Registry redirect: found kernel32 %p\n", static_cast<void *>(kernel32))};
   if (kernel32 == nullptr) {
      return lines;
   }
   win::IsWow64ProcessFn isWow64 =
       win::ProcAs<win::IsWow64ProcessFn>(win::GetProcAddress(kernel32, "IsWow64Process"));
   lines.push_back(
       Format("Registry redirect: found IsWow64Process %p\n", reinterpret_cast<void *>(isWow64)));
   win::BOOL flag = 0;
   // Without IsWow64Process, or if the call fails, the last line reads 0x00000000; under WOW64 it
   // reads 0x00000100.
   bool wow64 = isWow64 != nullptr && isWow64(win::GetCurrentProcess(), &flag) && flag;
   lines.push_back(Format("Registry redirect: using 0x%08x\n", wow64 ? 0x100u : 0u));
   return lines;
}

void LogicTest::KnowView() {
   RegistryRedirectFlag();
   log_.clear();
}

void LogicTest::ExpectViewDeterminedOnce(win::DWORD expected,
                                         const std::vector<std::string> &lines) {
   // The view must still be undetermined here, so KnowView cannot come first. A second
   // determination would repeat the lines and raise the count to 2.
   faults::ResetCounts();
   EXPECT_EQ(RegistryRedirectFlag(), expected);
   EXPECT_EQ(RegistryRedirectFlag(), expected);
   EXPECT_EQ(registryView, expected);
   EXPECT_TRUE(registryViewKnown);
   EXPECT_THAT(TakeLog(), ::testing::ElementsAreArray(lines));
   EXPECT_EQ(faults::CallCount(faults::Op::GetModuleHandleA), 1u);
}

void LogicTest::Capture(const char *module, const char *message, void *data) {
   (void)module;
   // Stored as a std::string, so the text outlives the call.
   static_cast<LogicTest *>(data)->log_.push_back(message);
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string> &b) {
   a.insert(a.end(), b.begin(), b.end());
   return a;
}

/*
 * registrySimTest.cpp --
 *
 *    Registry answers that only the simulated machine shows: the Windows
 *    build's RegQueryValueExA passes no reserved pointer on to the real call.
 */

#include "machineTest.h"

namespace {

TEST_F(MachineTest, QueryWithReservedPointerIsAnInvalidParameter) {
   testbed::SetValue("SOFTWARE\\Scribant", "Host", testbed::Text("COM1"));
   win::HKEY key = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant", 0, win::KEY_READ, &key),
             win::ERROR_SUCCESS);
   win::BYTE buffer[8];
   win::DWORD reserved = 0;
   win::DWORD size = sizeof buffer;

   EXPECT_EQ(win::RegQueryValueExA(key, "Host", &reserved, nullptr, buffer, &size),
             win::ERROR_INVALID_PARAMETER);
   win::RegCloseKey(key);
}

}  // namespace

/*
 * processSimTest.cpp --
 *
 *    Processes and services as only the simulated machine shows them: its
 *    account of every command line started (processes.log keeps the bytes
 *    a recorder's line-per-process log could not), and a service manager
 *    that refuses the caller.
 */

#include "machineTest.h"

namespace {

using ::testing::ElementsAre;

const char kNet[] = "C:\\Windows\\system32\\net.exe";

TEST_F(MachineTest, EveryProcessIsLoggedInOrderAsGiven) {
   winsim::AddProgram(kNet);
   const std::string lines[] = {"net start A", "net\tstart \"B C\"", "NET.EXE stop A\r\nx"};

   for (const std::string &line : lines) {
      EXPECT_TRUE(Start(kNet, line).ok);
   }
   EXPECT_FALSE(Start(nullptr, "missing").ok);

   EXPECT_THAT(winsim::Processes(), ElementsAre(lines[0], lines[1], lines[2]));
}

TEST_F(MachineTest, ServiceManagerDenied) {
   winsim::System system = winsim::GetSystem();
   system.scManagerAccess = false;
   winsim::SetSystem(system);

   EXPECT_EQ(win::OpenSCManagerA(nullptr, "ServicesActive", win::GENERIC_READ), nullptr);

   EXPECT_EQ(win::GetLastError(), static_cast<win::DWORD>(win::ERROR_ACCESS_DENIED));
}

/* net, started with the same account, meets the same refusal: it runs, but the service stays. */
TEST_F(MachineTest, ServiceManagerDeniedToNetStart) {
   winsim::AddProgram(kNet);
   winsim::SetService("SBAutoConnSvc", win::SERVICE_STOPPED);
   winsim::System system = winsim::GetSystem();
   system.scManagerAccess = false;
   winsim::SetSystem(system);

   EXPECT_TRUE(Start(kNet, "net start SBAutoConnSvc").ok);

   EXPECT_THAT(winsim::Processes(), ElementsAre("net start SBAutoConnSvc"));
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
}

}  // namespace

/*
 * autoconnSimTest.cpp --
 *
 *    What of the autoconnect service only the simulated machine can show:
 *    a service manager that denies access, a net.exe planted beside the
 *    host, and out of memory while the start is formatted.
 */

#include "logicFixture.h"
#include "win/faults.h"
#include "winsim/winsim.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST_F(LogicTest, ServiceManagerDenied) {
   winsim::SetService("SBAutoConnSvc", win::SERVICE_RUNNING);
   winsim::System system = winsim::GetSystem();
   system.scManagerAccess = false;
   winsim::SetSystem(system);

   EXPECT_FALSE(SBServiceRunning());

   EXPECT_THAT(TakeLog(), ElementsAre("Service Manager open failed: 5\n"));
   EXPECT_EQ(faults::CallCount(faults::Op::OpenServiceA), 0u);
}

TEST_F(LogicTest, StartServiceIgnoresANetPlantedBesideTheHost) {
   winsim::System system = winsim::GetSystem();
   system.currentDirectory = "C:\\Users\\Public";
   winsim::SetSystem(system);
   winsim::AddProgram(system.applicationDirectory + "\\net.exe");
   winsim::AddProgram(system.currentDirectory + "\\net.exe");
   winsim::SetService("SBAutoConnSvc", win::SERVICE_STOPPED);

   EXPECT_FALSE(SBStartService("SBAutoConnSvc"));

   EXPECT_THAT(TakeLog(),
               ElementsAre("Could not create process for starting Scribant. error = 2\n"));
   EXPECT_THAT(winsim::Processes(), IsEmpty());
   EXPECT_EQ(winsim::ServiceState("SBAutoConnSvc"), win::SERVICE_STOPPED);
}

TEST_F(LogicTest, StartServiceOutOfMemoryPanics) {
   EXPECT_EXIT(
       {
          Orvokit_SetLogFile(stderr, ORVOKIT_LOG_RAW);
          Orvokit_FailAsprintfAt(1);
          SBStartService("SBAutoConnSvc");
       },
       ::testing::ExitedWithCode(70), "^MEM_ALLOC .*scribant\\.cpp:[0-9]+\n$");
}

}  // namespace

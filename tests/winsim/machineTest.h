/*
 * machineTest.h --
 *
 *    What the tests of the simulated machine's own files and controls add
 *    to the shared fixture: its values as winsim::Value, and its settings.
 */

#ifndef WINSIM_TESTS_MACHINETEST_H
#define WINSIM_TESTS_MACHINETEST_H

#include <string>
#include <vector>

#include "machineFixture.h"
#include "winsim/winsim.h"

using testbed::Utf16;

inline std::vector<uint8_t> Bytes(const std::string &text) {
   return std::vector<uint8_t>(text.begin(), text.end());
}

inline winsim::Value MakeValue(win::DWORD type, const std::vector<uint8_t> &data) {
   winsim::Value value;
   value.type = type;
   value.data = data;
   return value;
}

inline void SetWow64(winsim::System::Wow64 wow64) {
   winsim::System system = winsim::GetSystem();
   system.wow64 = wow64;
   winsim::SetSystem(system);
}

#endif /* WINSIM_TESTS_MACHINETEST_H */

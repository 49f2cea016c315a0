/*
 * machineTest.h --
 *
 *    A fresh simulated machine in memory for every test, which must leave
 *    no handle open; and the helpers the machine's tests share.
 */

#ifndef WINSIM_TESTS_MACHINETEST_H
#define WINSIM_TESTS_MACHINETEST_H

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "win/winapi.h"
#include "winsim/winsim.h"

class MachineTest : public ::testing::Test {
 protected:
   void SetUp() override {
      winsim::UseMemory();
   }

   void TearDown() override {
      EXPECT_THAT(winsim::OpenHandles(), ::testing::IsEmpty());
   }
};

/* The bytes Windows stores for UTF-16 text (pass the NUL explicitly when wanted). */
inline std::vector<uint8_t> Utf16(const std::u16string &text) {
   std::vector<uint8_t> bytes;
   for (char16_t c : text) {
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
   }
   return bytes;
}

inline std::vector<uint8_t> Bytes(const std::string &text) {
   return std::vector<uint8_t>(text.begin(), text.end());
}

inline winsim::Value MakeValue(win::DWORD type, const std::vector<uint8_t> &data) {
   winsim::Value value;
   value.type = type;
   value.data = data;
   return value;
}

namespace winsim {

inline bool operator==(const Value &a, const Value &b) {
   return a.type == b.type && a.data == b.data;
}

inline void PrintTo(const Value &value, std::ostream *out) {
   *out << "type " << value.type << ", " << value.data.size() << " bytes:";
   for (uint8_t b : value.data) {
      *out << ' ' << std::hex << static_cast<int>(b) << std::dec;
   }
}

}  // namespace winsim

inline void SetWow64(winsim::System::Wow64 wow64) {
   winsim::System system = winsim::GetSystem();
   system.wow64 = wow64;
   winsim::SetSystem(system);
}

/* CreateProcessA of commandLine, as the plug-in starts programs; handles closed at once. */
struct Started {
   bool ok;
   win::DWORD error;
   std::vector<std::string> handles; /* as open before they are closed */
};

inline Started Start(const char *application, const std::string &commandLine,
                     const char *directory = nullptr) {
   std::vector<char> line(commandLine.begin(), commandLine.end());
   line.push_back('\0');
   win::STARTUPINFOA startup;
   memset(&startup, 0, sizeof startup);
   startup.cb = sizeof startup;
   win::PROCESS_INFORMATION info;
   memset(&info, 0, sizeof info);
   Started started;
   started.ok =
       win::CreateProcessA(application, line.data(), nullptr, nullptr, 0, win::CREATE_NO_WINDOW,
                           nullptr, directory, &startup, &info) != 0;
   started.error = started.ok ? 0 : win::GetLastError();
   started.handles = winsim::OpenHandles();
   if (started.ok) {
      EXPECT_TRUE(win::CloseHandle(info.hThread));
      EXPECT_TRUE(win::CloseHandle(info.hProcess));
   }
   return started;
}

#endif /* WINSIM_TESTS_MACHINETEST_H */

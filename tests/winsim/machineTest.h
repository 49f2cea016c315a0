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

#endif /* WINSIM_TESTS_MACHINETEST_H */

/*
 * testbed.cpp --
 *
 *    Value helpers of the tests' machine, the same on every platform.
 */

#include "testbed.h"

#include <chrono>
#include <thread>

namespace win {

void PrintTo(const Value &value, std::ostream *out) {
   *out << "type " << value.type << ", " << value.data.size() << " bytes:";
   // The cast prints each byte as a number rather than a character, and std::dec puts the stream
   // back so that later numbers in the same message stay decimal. There is no padding: bytes 0A 00
   // print as " a 0".
   for (uint8_t b : value.data) {
      *out << ' ' << std::hex << static_cast<int>(b) << std::dec;
   }
}

}  // namespace win

namespace testbed {

Value Text(const std::string &text, uint32_t type, bool withNul) {
   Value value;
   value.type = type;
   // Each byte becomes the low half of a unit with a zero high half: "A" with its NUL gives 41 00
   // 00 00.
   for (unsigned char c : text) {
      value.data.push_back(c);
      value.data.push_back(0);
   }
   if (withNul) {
      value.data.push_back(0);
      value.data.push_back(0);
   }
   return value;
}

Value Wide(const std::u16string &text, uint32_t type, bool withNul) {
   Value value;
   value.type = type;
   for (char16_t unit : text) {
      // Split by shifting, so the low byte comes first whatever the host's byte order: 0x20AC is
      // stored as AC 20.
      value.data.push_back(static_cast<uint8_t>(unit & 0xFF));
      value.data.push_back(static_cast<uint8_t>(unit >> 8));
   }
   if (withNul) {
      value.data.push_back(0);
      value.data.push_back(0);
   }
   return value;
}

Value Dword(uint32_t v) {
   Value value;
   value.type = 4;
   for (int i = 0; i < 4; i++) {
      // Lowest byte first: 0x102 becomes 02 01 00 00.
      value.data.push_back(static_cast<uint8_t>(v >> (8 * i)));
   }
   return value;
}

Value Raw(uint32_t type, const std::vector<uint8_t> &data) {
   Value value;
   value.type = type;
   value.data = data;
   return value;
}

std::vector<uint8_t> Utf16(const std::u16string &text) {
   // The type is a placeholder, as only the bytes are kept.
   return Wide(text, 0, false).data;
}

std::string TextOf(const Value &value) {
   std::string text;
   // Keeps the low byte of each pair. Testing i + 1 leaves out an odd last byte and stops at once
   // on empty data.
   for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
      text.push_back(static_cast<char>(value.data[i]));
   }
   return text;
}

std::vector<std::string> AwaitProcesses(size_t count) {
   std::vector<std::string> processes = Processes();
   // Counts only the naps, so the limit is 3000 of them. On a timeout the shorter list is
   // returned, so the caller must check its size.
   for (int waited = 0; processes.size() < count && waited < 30000; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      processes = Processes();
   }
   return processes;
}

}  // namespace testbed

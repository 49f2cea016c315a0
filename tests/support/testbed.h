/*
 * testbed.h --
 *
 *    The machine the logic's tests set up and inspect: registry values below
 *    HKEY_LOCAL_MACHINE and DOS device names. On Linux it is the simulated
 *    machine held in memory; on Windows (and under Wine) the real registry
 *    and device table, so that the same tables of cases run on both.
 *
 *    Strings are given and answered as Windows stores them: REG_SZ data in
 *    UTF-16LE, normally with its terminating NUL.
 */

#ifndef SCRIBANT_TESTS_TESTBED_H
#define SCRIBANT_TESTS_TESTBED_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testbed {

struct Value {
   uint32_t type = 0;
   std::vector<uint8_t> data;

   bool operator==(const Value &other) const {
      return type == other.type && data == other.data;
   }
};

/* Text (ASCII) as Windows stores a string written with its NUL, or without it. */
Value Text(const std::string &text, uint32_t type = 1 /* REG_SZ */, bool withNul = true);
/* UTF-16 text as Windows stores it, with its NUL or without it. */
Value Wide(const std::u16string &text, uint32_t type = 1 /* REG_SZ */, bool withNul = true);
/* A REG_DWORD. */
Value Dword(uint32_t value);
/* The ASCII text of a string value as stored, NULs kept. */
std::string TextOf(const Value &value);

/*
 * Forgets every change of the previous test: the keys below the printing
 * components' roots are removed and the COM names the tests define are
 * undefined.
 */
void Fresh();

bool KeyExists(const std::string &path);
void CreateKey(const std::string &path);
void DeleteKey(const std::string &path);
std::optional<Value> GetValue(const std::string &path, const std::string &name);
void SetValue(const std::string &path, const std::string &name, const Value &value);

/* Defines name ("COM3") with the target path, or undefines it. */
void SetDevice(const std::string &name, const std::string &target);
void RemoveDevice(const std::string &name);

/* Handles of the Windows operations left open; empty where they cannot be counted. */
std::vector<std::string> OpenHandles();

}  // namespace testbed

#endif /* SCRIBANT_TESTS_TESTBED_H */

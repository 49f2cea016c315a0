/*
 * boundsTest.cpp --
 *
 *    Every simulated call touches only the bytes it is given: data and
 *    buffers are put at the very end of a page whose next page cannot be
 *    read or written, so that one byte more ends the test with a fault.
 */

#include <sys/mman.h>
#include <unistd.h>

#include "machineTest.h"

namespace {

// Runs registry, device and directory calls on memory that ends exactly where their data or buffer
// ends, so an overrun stops the process instead of passing unseen. GuardedPage supplies that
// memory, and each test asks its ok() before placing bytes in it. The set tests write through an
// open key and read the value back with winsim::GetValue. The last test goes the other way: it
// plants values and a device first, then has the calls fill buffers of the exact size.
const char kKey[] = "SOFTWARE\\Bounds";

/* Two pages, the second one unreachable: At(n) is n bytes that end where the first ends. */
class GuardedPage {
 public:
   // mmap reports failure as MAP_FAILED, not null, so it is turned into null here, the value that
   // ok() and the destructor test for.
   GuardedPage() {
      page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      void *memory =
          mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      base_ = memory == MAP_FAILED ? nullptr : static_cast<char *>(memory);
      // With the second page still open an overrun would go unnoticed, so the mapping is given
      // back and ok() turns false.
      if (base_ != nullptr && mprotect(base_ + page_, page_, PROT_NONE) != 0) {
         munmap(base_, 2 * page_);
         base_ = nullptr;
      }
   }
   ~GuardedPage() {
      if (base_ != nullptr) {
         munmap(base_, 2 * page_);
      }
   }
   bool ok() const {
      return base_ != nullptr;
   }
   // Counts back from the page boundary: with 4096-byte pages, 4 bytes start at offset 4092 and
   // end at 4095. The bytes must fit in one page and ok() must hold. No NUL is added, and each
   // call reuses the same end of the page, so it overwrites what an earlier pointer shows.
   char *At(const std::string &bytes) {
      char *p = base_ + page_ - bytes.size();
      memcpy(p, bytes.data(), bytes.size());
      return p;
   }

 private:
   size_t page_ = 0;
   char *base_ = nullptr;
};

struct SetCase {
   const char *name;
   win::DWORD type;
   std::string data; /* all of what the call is given, up to the unreachable page */
   winsim::Value stored;
};

class SetBoundsTest : public MachineTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetBoundsTest, ReadsNothingPastItsData) {
   const SetCase &c = GetParam();
   GuardedPage memory;
   ASSERT_TRUE(memory.ok());
   winsim::CreateKey(kKey);
   win::HKEY key = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), kKey, 0, win::KEY_WRITE, &key), 0);
   const char *data = memory.At(c.data);

   EXPECT_EQ(win::RegSetValueExA(key, "v", 0, c.type, reinterpret_cast<const win::BYTE *>(data),
                                 static_cast<win::DWORD>(c.data.size())),
             win::ERROR_SUCCESS);

   EXPECT_EQ(winsim::GetValue(kKey, "v"), c.stored);
   win::RegCloseKey(key);
}

// Data with a NUL inside or at its end is built with an explicit length, since a plain literal
// would stop at the first NUL.
INSTANTIATE_TEST_SUITE_P(
    Values, SetBoundsTest,
    ::testing::Values(
        SetCase{"TextWithoutNul", win::REG_SZ, "COM3", MakeValue(win::REG_SZ, Utf16(u"COM3"))},
        SetCase{"OneByte", win::REG_SZ, "C", MakeValue(win::REG_SZ, Utf16(u"C"))},
        SetCase{"ExpandWithoutNul", win::REG_EXPAND_SZ, "%T%",
                MakeValue(win::REG_EXPAND_SZ, Utf16(u"%T%"))},
        SetCase{"MultiWithoutNul", win::REG_MULTI_SZ, std::string("a\0b", 3),
                MakeValue(win::REG_MULTI_SZ, Utf16(std::u16string(u"a\0b", 3)))},
        SetCase{"TextWithNul", win::REG_SZ, std::string("COM3\0", 5), testbed::Text("COM3")},
        SetCase{"Binary", win::REG_BINARY, "\x01\x02", MakeValue(win::REG_BINARY, {1, 2})}),
    [](const ::testing::TestParamInfo<SetCase> &info) { return std::string(info.param.name); });

/* The same for wide data: the unit after the count is never read. */
TEST_F(MachineTest, WideSetReadsNothingPastItsData) {
   // In "\0003" the octal escape ends after three digits, leaving a NUL and then the character 3.
   // The last row has 3 bytes, one and a half units.
   const struct {
      win::DWORD type;
      std::string data;
   } cases[] = {{win::REG_SZ, std::string("C\0O\0M\0003\0", 8)},
                {win::REG_EXPAND_SZ, std::string("%\0T\0%\0", 6)},
                {win::REG_SZ, std::string("A\0B", 3)}};
   GuardedPage memory;
   ASSERT_TRUE(memory.ok());
   winsim::CreateKey(kKey);
   win::HKEY key = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), kKey, 0, win::KEY_WRITE, &key), 0);
   for (const auto &c : cases) {
      const char *data = memory.At(c.data);

      EXPECT_EQ(win::RegSetValueExW(key, u"v", 0, c.type, reinterpret_cast<const win::BYTE *>(data),
                                    static_cast<win::DWORD>(c.data.size())),
                win::ERROR_SUCCESS);

      EXPECT_EQ(winsim::GetValue(kKey, "v"), MakeValue(c.type, Bytes(c.data)));
   }
   win::RegCloseKey(key);
}

/* Answers that fill a buffer write no byte past the size they are given. */
TEST_F(MachineTest, AnswersWriteNothingPastTheirBuffer) {
   GuardedPage memory;
   ASSERT_TRUE(memory.ok());
   winsim::SetValue(kKey, "text", testbed::Text("COM3"));
   winsim::SetValue(kKey, "bare", MakeValue(win::REG_SZ, Utf16(u"COM3")));
   winsim::SetDevice("COM3", {"\\Device\\Serial0"});
   win::HKEY key = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), kKey, 0, win::KEY_READ, &key), 0);

   for (const char *name : {"text", "bare"}) {
      // "text" is stored with its NUL and needs 5 bytes; "bare" has none and needs 4.
      win::DWORD size = std::string(name) == "text" ? 5 : 4;
      char *buffer = memory.At(std::string(size, 'x'));
      EXPECT_EQ(win::RegQueryValueExA(key, name, nullptr, nullptr,
                                      reinterpret_cast<win::BYTE *>(buffer), &size),
                win::ERROR_SUCCESS)
          << name;
      // Only four characters are compared, because "bare" leaves no NUL to stop at before the
      // unreachable page.
      EXPECT_EQ(std::string(buffer, 4), "COM3") << name;
   }
   win::DWORD wideSize = 8;
   char *wide = memory.At(std::string(wideSize, 'x'));
   EXPECT_EQ(win::RegQueryValueExW(key, u"bare", nullptr, nullptr,
                                   reinterpret_cast<win::BYTE *>(wide), &wideSize),
             win::ERROR_SUCCESS);
   EXPECT_EQ(std::string(wide, 8), std::string("C\0O\0M\0003\0", 8));
   win::RegCloseKey(key);

   // 15 characters and two NULs, the second being the literal's own terminator; the count returned
   // includes both.
   const std::string target = std::string("\\Device\\Serial0\0", 17);
   char *devices = memory.At(std::string(target.size(), 'x'));
   EXPECT_EQ(win::QueryDosDeviceA("COM3", devices, static_cast<win::DWORD>(target.size())),
             target.size());
   EXPECT_EQ(std::string(devices, target.size()), target);

   const std::string system = "C:\\Windows\\system32";
   char *directory = memory.At(std::string(system.size() + 1, 'x'));
   // The size passed counts the NUL, the answer does not: 20 bytes given, 19 returned.
   EXPECT_EQ(win::GetSystemDirectoryA(directory, static_cast<win::UINT>(system.size() + 1)),
             system.size());
   EXPECT_STREQ(directory, system.c_str());
}

}  // namespace

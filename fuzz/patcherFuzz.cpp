/*
 * patcherFuzz.cpp --
 *
 *    The stored session-create command as the configuring road finds it:
 *    any type, any bytes, up to twice the 1024-byte buffer. Afterwards no
 *    other value may have changed, "Host" names the port, and the command is
 *    either as it was or its stored text up to its first NUL with at most
 *    the one digit after its first "COM" changed, written as REG_SZ: every
 *    other character kept, also those the ANSI code page lacks. The
 *    machine's ANSI code page is single- or double-byte: a "COM" whose "C"
 *    is the second byte of a character is no "COM" of the text.
 */

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>

#include "fuzzSupport.h"

namespace {

const char kCreateName[] = "ListenToWTSCreatCmd";

bool IsSpace(char16_t c) {
   return c == u' ' || (c >= u'\t' && c <= u'\r');
}

/* The UTF-16 code units of stored bytes; a trailing odd byte is no unit. */
std::u16string Units(const std::vector<uint8_t> &data) {
   std::u16string units;
   for (size_t i = 0; i + 1 < data.size(); i += 2) {
      units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
   }
   return units;
}

const winsim::Value &FixtureHost() {
   static const winsim::Value value = winsim::StringValue("COM1");
   return value;
}

const winsim::Value &FixtureCommand() {
   static const winsim::Value value = winsim::StringValue("C:\\x.exe COM1");
   return value;
}

/* Puts back the two values the road writes, as the fixture has them. */
void SetFixtureValues() {
   winsim::SetValue(SCRIBANT_PORT_KEY, "Host", FixtureHost());
   winsim::SetValue(SCRIBANT_AUTOCONN_KEY, kCreateName, FixtureCommand());
}

/*
 * The machine every input starts from, made once: the printing components
 * installed, a neighbour value to watch, the view known. Each input sets
 * the command; afterwards the two values the road writes are read and put
 * back, and the whole registry must then be the fixture's, so that nothing
 * else changed and the next input starts from the same machine.
 */
const winsim::RegistrySnapshot &Fixture() {
   static const winsim::RegistrySnapshot fixture = [] {
      fuzz::Fresh();
      winsim::SetValue(SCRIBANT_AUTOCONN_KEY, "ListenToWTS", winsim::DwordValue(0));
      winsim::SetValue(SCRIBANT_AUTOCONN_KEY, "ListenToWTSDeleteCmd",
                       winsim::StringValue("C:\\x.exe COM5"));
      SetFixtureValues();
      RegistryRedirectFlag();
      return winsim::SnapshotRegistry();
   }();
   return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
   const winsim::RegistrySnapshot &fixture = Fixture();
   fuzz::InputOnFixture scope;
   FuzzedDataProvider input(data, size);
   static const win::UINT kCodePages[] = {1252, 932, 936, 949, 950, 1251};
   winsim::System system = winsim::GetSystem();
   system.ansiCodePage = input.PickValueInArray(kCodePages);
   winsim::SetSystem(system);
   static const uint32_t kTypes[] = {win::REG_SZ,        win::REG_SZ,       win::REG_SZ,
                                     win::REG_EXPAND_SZ, win::REG_MULTI_SZ, win::REG_BINARY,
                                     win::REG_DWORD,     win::REG_NONE,     win::REG_QWORD};
   uint32_t type = input.PickValueInArray(kTypes);
   int32_t comPort = input.ConsumeIntegralInRange<int32_t>(1, 9);
   bool wide = input.ConsumeBool(); /* the bytes as stored, or one ANSI byte per code unit */
   std::string bytes = input.ConsumeRemainingBytesAsString();
   if (bytes.size() > 2 * 2 * SCRIBANT_COMMAND_SIZE) {
      bytes.resize(2 * 2 * SCRIBANT_COMMAND_SIZE);
   }
   winsim::Value stored;
   bool isString = type == win::REG_SZ || type == win::REG_EXPAND_SZ || type == win::REG_MULTI_SZ;
   if (isString && !wide) {
      if (bytes.size() > 2 * SCRIBANT_COMMAND_SIZE) {
         bytes.resize(2 * SCRIBANT_COMMAND_SIZE);
      }
      stored.type = type;
      for (unsigned char c : bytes) {
         stored.data.push_back(c);
         stored.data.push_back(0);
      }
   } else {
      stored = fuzz::RawValue(type, bytes);
   }

   winsim::SetValue(SCRIBANT_AUTOCONN_KEY, kCreateName, stored);
   /* What RegQueryValueExA answers: ANSI for the string types, the bytes for the others. */
   std::string original = isString ? winsim::AnsiOf(stored) : bytes;

   bool result = SBConfigurePort(comPort);

   std::optional<winsim::Value> host = winsim::GetValue(SCRIBANT_PORT_KEY, "Host");
   std::optional<winsim::Value> command = winsim::GetValue(SCRIBANT_AUTOCONN_KEY, kCreateName);
   SetFixtureValues();
   FUZZ_CHECK(winsim::RegistryIs(fixture));
   FUZZ_CHECK(host && host->data == winsim::StringValue(fuzz::Format("COM%d", comPort)).data);
   FUZZ_CHECK(command);
   const winsim::Value &now = *command;
   FUZZ_CHECK(winsim::OpenHandles().empty());

   bool tooLong = original.size() > SCRIBANT_COMMAND_SIZE;
   FUZZ_CHECK(result == !tooLong);
   if (now.type == stored.type && now.data == stored.data) {
      return 0; /* unchanged */
   }
   /*
    * Rewritten: only a REG_SZ that fits, as its stored text (UTF-16 units) up
    * to its first NUL with one digit changed; every other unit kept, also
    * those the ANSI code page lacks.
    */
   FUZZ_CHECK(type == win::REG_SZ && original.size() < SCRIBANT_COMMAND_SIZE);
   FUZZ_CHECK(now.type == win::REG_SZ);
   std::u16string text = Units(stored.data);
   text = text.substr(0, text.find(u'\0'));
   std::u16string patched = Units(now.data);
   /* Written with its NUL, but for a text of 1023 ANSI bytes, which keeps that length. */
   bool withNul = original.substr(0, original.find('\0')).size() + 1 < SCRIBANT_COMMAND_SIZE;
   FUZZ_CHECK(now.data.size() % 2 == 0 && patched.size() == text.size() + (withNul ? 1 : 0));
   if (withNul) {
      FUZZ_CHECK(patched.back() == u'\0');
      patched.pop_back();
   }
   size_t com = text.find(u"COM");
   FUZZ_CHECK(com != std::u16string::npos);
   size_t digit = com + 3;
   FUZZ_CHECK(digit < text.size() && text[digit] >= u'0' && text[digit] <= u'9');
   FUZZ_CHECK(digit + 1 == text.size() || IsSpace(text[digit + 1]));
   std::u16string expected = text;
   expected[digit] = static_cast<char16_t>(u'0' + comPort);
   FUZZ_CHECK(patched == expected);
   return 0;
}

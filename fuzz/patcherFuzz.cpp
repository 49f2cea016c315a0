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

#include <algorithm>
#include <optional>

#include "fuzzSupport.h"

namespace {

const char kCreateName[] = "ListenToWTSCreatCmd";
const win::UINT kCodePages[] = {1252, 932, 936, 949, 950, 1251};

bool IsSpace(char16_t c) {
   return c == u' ' || (c >= u'\t' && c <= u'\r');
}

/* The UTF-16 code units of stored bytes; a trailing odd byte is no unit. */
void Units(const std::vector<uint8_t> &data, std::u16string *units) {
   units->resize(data.size() / 2);
   for (size_t i = 0; i + 1 < data.size(); i += 2) {
      (*units)[i / 2] = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
   }
}

const winsim::Value &FixtureHost() {
   static const winsim::Value value = winsim::StringValue("COM1");
   return value;
}

const winsim::Value &FixtureCommand() {
   static const winsim::Value value = winsim::StringValue("C:\\x.exe COM1");
   return value;
}

/* "Host" as the road writes it for each port, "COM1" to "COM9". */
const winsim::Value &HostOf(int32_t comPort) {
   static const std::vector<winsim::Value> hosts = [] {
      std::vector<winsim::Value> made;
      char name[8];
      for (int port = 1; port <= 9; port++) {
         snprintf(name, sizeof name, "COM%d", port);
         made.push_back(winsim::StringValue(name));
      }
      return made;
   }();
   FUZZ_CHECK(comPort >= 1 && comPort <= 9);
   return hosts[static_cast<size_t>(comPort - 1)];
}

/* Puts back the two values the road writes, as the fixture has them. */
void SetFixtureValues() {
   winsim::SetValue(FUZZ_TEXT(SCRIBANT_PORT_KEY), FUZZ_TEXT("Host"), FixtureHost());
   winsim::SetValue(FUZZ_TEXT(SCRIBANT_AUTOCONN_KEY), FUZZ_TEXT(kCreateName), FixtureCommand());
}

/* The fixture's system with each ANSI code page an input may pick, made once. */
const winsim::System &SystemWith(win::UINT codePage) {
   static const std::vector<winsim::System> systems = [] {
      std::vector<winsim::System> made;
      for (win::UINT page : kCodePages) {
         made.push_back(winsim::GetSystem());
         made.back().ansiCodePage = page;
      }
      return made;
   }();
   size_t i = 0;
   while (i + 1 < systems.size() && kCodePages[i] != codePage) {
      i++;
   }
   FUZZ_CHECK(kCodePages[i] == codePage);
   return systems[i];
}

/* The machine's ANSI code page, set only when it changes. */
void UseCodePage(win::UINT codePage) {
   static win::UINT current = 0;
   if (codePage != current) {
      FUZZ_CHECK(winsim::SetSystem(SystemWith(codePage)));
      current = codePage;
   }
}

/*
 * The machine every input starts from, made once: the printing components
 * installed, a neighbour value to watch, the view known. Each input sets
 * the command; afterwards the two values the road writes are read and put
 * back, and the whole registry must then be the fixture's, so that nothing
 * else changed and the next input starts from the same machine (but for
 * the code page, which each input sets).
 */
const winsim::RegistrySnapshot &Fixture() {
   static const winsim::RegistrySnapshot fixture = [] {
      fuzz::Fresh();
      SystemWith(kCodePages[0]); /* the systems made from the fresh machine's */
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
   UseCodePage(input.PickValueInArray(kCodePages));
   static const uint32_t kTypes[] = {win::REG_SZ,        win::REG_SZ,       win::REG_SZ,
                                     win::REG_EXPAND_SZ, win::REG_MULTI_SZ, win::REG_BINARY,
                                     win::REG_DWORD,     win::REG_NONE,     win::REG_QWORD};
   uint32_t type = input.PickValueInArray(kTypes);
   int32_t comPort = input.ConsumeIntegralInRange<int32_t>(1, 9);
   bool wide = input.ConsumeBool(); /* the bytes as stored, or one ANSI byte per code unit */
   /* The rest of the input: the provider takes the values above from its end. */
   size_t count = std::min(input.remaining_bytes(), size_t{2 * 2 * SCRIBANT_COMMAND_SIZE});
   winsim::Value stored;
   bool isString = type == win::REG_SZ || type == win::REG_EXPAND_SZ || type == win::REG_MULTI_SZ;
   stored.type = type;
   if (isString && !wide) {
      count = std::min(count, size_t{2 * SCRIBANT_COMMAND_SIZE});
      stored.data.resize(2 * count);
      fuzz::WidenBytes(data, count, stored.data.data());
   } else {
      stored.data.assign(data, data + count);
   }

   winsim::SetValue(FUZZ_TEXT(SCRIBANT_AUTOCONN_KEY), FUZZ_TEXT(kCreateName), stored);
   /* What RegQueryValueExA answers: ANSI for the string types, the bytes for the others. */
   std::string original;
   if (isString) {
      original = winsim::AnsiOf(stored);
   } else {
      original.assign(reinterpret_cast<const char *>(data), count);
   }

   bool result = SBConfigurePort(comPort);

   std::optional<winsim::Value> host =
       winsim::GetValue(FUZZ_TEXT(SCRIBANT_PORT_KEY), FUZZ_TEXT("Host"));
   std::optional<winsim::Value> command =
       winsim::GetValue(FUZZ_TEXT(SCRIBANT_AUTOCONN_KEY), FUZZ_TEXT(kCreateName));
   SetFixtureValues();
   FUZZ_CHECK(winsim::RegistryIs(fixture));
   FUZZ_CHECK(host && fuzz::SameValue(*host, HostOf(comPort)));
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
   std::u16string text;
   Units(stored.data, &text);
   text.resize(std::min(text.size(), text.find(u'\0')));
   std::u16string patched;
   Units(now.data, &patched);
   /* Written with its NUL, but for a text of 1023 ANSI bytes, which keeps that length. */
   bool withNul = std::min(original.size(), original.find('\0')) + 1 < SCRIBANT_COMMAND_SIZE;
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
   FUZZ_CHECK(text.compare(0, digit, patched, 0, digit) == 0);
   FUZZ_CHECK(patched[digit] == static_cast<char16_t>(u'0' + comPort));
   FUZZ_CHECK(text.compare(digit + 1, std::u16string::npos, patched, digit + 1,
                           std::u16string::npos) == 0);
   return 0;
}

/*
 * regFileTest.cpp --
 *
 *    HKEY_LOCAL_MACHINE as .reg text: what regedit files hold (UTF-16LE
 *    with BOM, continued hex lines, hex(N) types, deletions) comes in, and
 *    what goes out is fixed ASCII text that gives back every value byte for
 *    byte; text that cannot be read is named by line and changes nothing.
 */

#include <algorithm>
#include <sstream>

#include "machineTest.h"

namespace {

// Ends in a bare LF and serves both as the start of imported texts and as the expected start of
// exports. Exports are compared whole, so a change to the exporter's first line or its line ends
// fails most of these tests. The UTF-16 texts spell the line out themselves because they use CRLF.
const std::string kHeader = "Windows Registry Editor Version 5.00\n";

// ASSERT_TRUE returns from this helper only, so a test whose import fails goes on with whatever
// the registry held. When several checks fail, read the import's message first.
void Import(const std::string &text) {
   std::string error;
   ASSERT_TRUE(winsim::ImportReg(text, &error)) << error;
}

// Puts the UTF-16LE mark FF FE before the text's bytes. The string carries its own length, so the
// zero high bytes of ASCII characters are kept: "A" becomes FF FE 41 00.
std::string Utf16File(const std::u16string &text) {
   std::string bytes = "\xFF\xFE";
   for (uint8_t b : Utf16(text)) {
      bytes += static_cast<char>(b);
   }
   return bytes;
}

TEST_F(MachineTest, ExportIsSortedWithoutRegardToCase) {
   // The key is spelled three ways. The first line makes its parent as "scribant" on the way to b,
   // and that first spelling is the one the export keeps; the later headers only reopen the same
   // key.
   Import(kHeader +
          "\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\scribant\\b]\n"
          "\"z\"=\"1\"\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant]\n"
          "\"b\"=dword:0000000A\n"
          "\"A\"=\"x\"\n"
          "@=\"def\"\n"
          "\"Path\"=\"C:\\\\Program Files\\\\\\\"q\\\"\"\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\SCRIBANT\\A]\n");

   // SOFTWARE gets a header although it holds no value. Within a key the default value "@" comes
   // first, then A, b, Path, where a plain byte order would put "Path" before "b". The digits of
   // 0000000A come back in lower case.
   EXPECT_EQ(winsim::ExportReg(), kHeader +
                                      "\n"
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
                                      "\n"
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\scribant]\n"
                                      "@=\"def\"\n"
                                      "\"A\"=\"x\"\n"
                                      "\"b\"=dword:0000000a\n"
                                      "\"Path\"=\"C:\\\\Program Files\\\\\\\"q\\\"\"\n"
                                      "\n"
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\scribant\\A]\n"
                                      "\n"
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\scribant\\b]\n"
                                      "\"z\"=\"1\"\n"
                                      "\n");
   // Lookup ignores case in both the key and the value name, and the text's escapes are gone: the
   // held string is C:\Program Files\"q".
   EXPECT_EQ(winsim::GetValue("software\\SCRIBANT", "path"),
             testbed::Text("C:\\Program Files\\\"q\""));
}

/* The listing the fuzz targets compare states with: what the export holds, in its order. */
TEST_F(MachineTest, RegistryListsKeysAndValuesInTheOrderOfTheExport) {
   Import(kHeader +
          "\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\scribant\\b]\n"
          "\"z\"=\"1\"\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Scribant]\n"
          "\"b\"=dword:0000000A\n"
          "@=hex(0):\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\SCRIBANT\\A]\n");

   std::vector<std::string> listed;
   for (const winsim::RegistryEntry &entry : winsim::Registry()) {
      // An entry without a name stands for a key; an entry whose name is empty stands for that
      // key's default value. The quotes keep the two apart in the list: SOFTWARE\scribant against
      // SOFTWARE\scribant "".
      listed.push_back(entry.key + (entry.name ? " \"" + *entry.name + "\"" : ""));
      if (entry.name) {
         EXPECT_EQ(winsim::GetValue(entry.key, *entry.name)->data, entry.value.data);
         EXPECT_EQ(winsim::GetValue(entry.key, *entry.name)->type, entry.value.type);
      }
   }
   // A key is followed by its own values and only then by its subkeys, so "b" the value comes
   // before A the subkey.
   EXPECT_THAT(listed,
               testing::ElementsAre("SOFTWARE", "SOFTWARE\\scribant", "SOFTWARE\\scribant \"\"",
                                    "SOFTWARE\\scribant \"b\"", "SOFTWARE\\scribant\\A",
                                    "SOFTWARE\\scribant\\b", "SOFTWARE\\scribant\\b \"z\""));
}

/* A kept registry is the registry again exactly when the two listings are the same. */
TEST_F(MachineTest, KeptRegistryIsTheRegistryExactlyWhenItsListingIs) {
   // The changes are plain function pointers, so their lambdas can capture nothing and act only on
   // the registry that winsim holds for the whole process.
   struct Case {
      const char *what;
      void (*change)();
      bool same;
   };
   const Case cases[] = {
       {"nothing", [] {}, true},
       {"a value's bytes",
        [] { winsim::SetValue("SOFTWARE\\Scribant", "Host", testbed::Text("COM2")); }, false},
       {"a value's type",
        [] {
           winsim::SetValue("SOFTWARE\\Scribant", "Host",
                            testbed::Text("COM1", win::REG_EXPAND_SZ));
        },
        false},
       {"a value's name in another case",
        [] {
           // The value is deleted first because setting it under another case keeps the spelling
           // already held, as the last case shows. Bytes and type return unchanged, so the name's
           // spelling is the only difference left.
           winsim::DeleteValue("SOFTWARE\\Scribant", "Host");
           winsim::SetValue("SOFTWARE\\Scribant", "HOST", testbed::Text("COM1"));
        },
        false},
       {"a key's name in another case",
        [] {
           // Same approach for a key: once Sub is gone, setting x makes it again as SUB with the
           // same content, which leaves only the spelling to tell the two states apart.
           winsim::DeleteKey("SOFTWARE\\Scribant\\Sub");
           winsim::SetValue("SOFTWARE\\Scribant\\SUB", "x", testbed::Text("y"));
        },
        false},
       {"an empty key more", [] { winsim::CreateKey("SOFTWARE\\Scribant\\Other"); }, false},
       {"a value less", [] { winsim::DeleteValue("SOFTWARE\\Scribant", "Mode"); }, false},
       {"a value more below",
        [] { winsim::SetValue("SOFTWARE\\Scribant\\Sub", "", winsim::DwordValue(0)); }, false},
       {"a key less", [] { winsim::DeleteKey("SOFTWARE\\Scribant\\Sub"); }, false},
       {"set as it was",
        [] { winsim::SetValue("SOFTWARE\\Scribant", "host", testbed::Text("COM1")); }, true},
   };
   // The four-iterator form of std::equal also compares lengths, so a listing that is merely the
   // beginning of the other is unequal and nothing is read past its end. Keys and names are
   // compared with their case, unlike in lookups.
   auto same = [](const std::vector<winsim::RegistryEntry> &a,
                  const std::vector<winsim::RegistryEntry> &b) {
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](const winsim::RegistryEntry &x, const winsim::RegistryEntry &y) {
                           return x.key == y.key && x.name == y.name && x.value == y.value;
                        });
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      // Empties the registry for each case, since the changes of the case before would otherwise
      // still be there.
      winsim::UseMemory();
      winsim::SetValue("SOFTWARE\\Scribant", "Host", testbed::Text("COM1"));
      winsim::SetValue("SOFTWARE\\Scribant", "Mode", winsim::DwordValue(1));
      winsim::SetValue("SOFTWARE\\Scribant\\Sub", "x", testbed::Text("y"));
      // The listing and the snapshot must both be taken before the change and with nothing between
      // them, so that both describe the same state.
      std::vector<winsim::RegistryEntry> before = winsim::Registry();
      winsim::RegistrySnapshot kept = winsim::SnapshotRegistry();

      c.change();

      // The first check holds the table's flag against the listings, the second holds RegistryIs
      // against the same flag. Together they show that the two ways of comparing agree.
      EXPECT_EQ(same(winsim::Registry(), before), c.same);
      EXPECT_EQ(winsim::RegistryIs(kept), c.same);
   }
}

TEST_F(MachineTest, ImportsRegeditsUtf16WithBom) {
   Import(
       Utf16File(u"Windows Registry Editor Version 5.00\r\n"
                 u"\r\n"
                 u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Caf\u00e9]\r\n"
                 u"\"Name\"=\"\u00e9\u20ac\u3042\"\r\n"
                 u"\"Bin\"=hex:01,\\\r\n"
                 u"  02\r\n"));

   // The lookup names the key with the single byte e9, while the export below writes the same
   // letter as the UTF-8 bytes c3 a9. The count 4 in the expected value takes in the closing NUL,
   // which a u16string made from the literal alone would drop.
   EXPECT_EQ(winsim::GetValue("SOFTWARE\\Caf\xe9", "Name"),
             MakeValue(win::REG_SZ, Utf16(std::u16string(u"\u00e9\u20ac\u3042\0", 4))));
   EXPECT_EQ(winsim::GetValue("SOFTWARE\\Caf\xe9", "Bin"), MakeValue(win::REG_BINARY, {1, 2}));
   /* Key names stay as they are (UTF-8); text that is not ASCII goes out as hex(1). */
   EXPECT_EQ(winsim::ExportReg(), kHeader +
                                      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Caf\xc3\xa9]\n"
                                      "\"Bin\"=hex:01,02\n"
                                      "\"Name\"=hex(1):e9,00,ac,20,42,30,00,00\n"
                                      "\n");
}

/*
 * Names hold every UTF-16 unit: regedit's UTF-16LE gives unpaired
 * surrogates in key and value names, which go out as the three bytes UTF-8
 * gives each one's code and come back the same units.
 */
TEST_F(MachineTest, UnpairedSurrogatesInNamesRoundTrip) {
   Import(
       Utf16File(u"Windows Registry Editor Version 5.00\r\n"
                 u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\k\xD800]\r\n"
                 u"\"\xDFDF\xDFDF\"=dword:00000001\r\n"
                 u"@=dword:00000002\r\n"
                 u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\k]\r\n"
                 u"\"x\xDC00\"=dword:00000003\r\n"
                 u"\"x\"=dword:00000004\r\n"));
   // U+DFDF in bits is 1101 111111 011111, which three-byte UTF-8 packs as ED BF 9F; D800 and DC00
   // become ED A0 80 and ED B0 80 in the same way. A name that is the beginning of another sorts
   // first, so k comes before k with its surrogate.
   const std::string text = kHeader +
                            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\k]\n"
                            "\"x\"=dword:00000004\n"
                            "\"x\xED\xB0\x80\"=dword:00000003\n"
                            "\n"
                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\k\xED\xA0\x80]\n"
                            "@=dword:00000002\n"
                            "\"\xED\xBF\x9F\xED\xBF\x9F\"=dword:00000001\n"
                            "\n";
   EXPECT_EQ(winsim::ExportReg(), text);

   winsim::UseMemory();
   // This text has no byte order mark, so the second import goes through the reader of byte text,
   // where the first went through that of UTF-16.
   Import(text);
   EXPECT_EQ(winsim::ExportReg(), text);
   win::HKEY key = nullptr;
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\k", 0, win::KEY_READ, &key),
             win::ERROR_SUCCESS);
   // An expected 0 means that the value does not exist. X with its surrogate finds the value named
   // with a small x, so case is ignored here too, while the surrogate alone finds nothing.
   for (auto [name, expected] :
        {std::pair<const char16_t *, win::DWORD>{u"X\xDC00", 3}, {u"x", 4}, {u"\xDC00", 0}}) {
      // Set to 0 on each pass so that a failed query leaves 0 behind and the last check holds for
      // the missing name as well.
      win::DWORD data = 0;
      // The call reads the buffer's size from here and writes the data's size back, so it has to
      // be set again before each query.
      win::DWORD size = sizeof data;
      EXPECT_EQ(win::RegQueryValueExW(key, name, nullptr, nullptr,
                                      reinterpret_cast<win::BYTE *>(&data), &size),
                expected != 0 ? win::ERROR_SUCCESS : win::ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(data, expected);
   }
   win::RegCloseKey(key);
}

/*
 * A UTF-8 file may hold an unpaired surrogate as its code's three bytes;
 * a pair spelled as two such surrogates is not UTF-8, and the file is read
 * as Windows-1252, as any other such file.
 */
TEST_F(MachineTest, Utf8FileTakesUnpairedSurrogatesOnly) {
   // Here held is the name as the registry lists it, in UTF-8. A low surrogate before a high one
   // is no pair and stays as it is, and F0 90 80 80 is the proper spelling of the pair D800 DC00.
   // In cutShort, ED A0 lacks its third byte, so the file is read as Windows-1252 and each byte
   // becomes a character of its own.
   const struct {
      const char *label, *inFile, *held;
   } cases[] = {
       {"high", "\xED\xA0\x80", "\xED\xA0\x80"},
       {"lowBeforeHigh", "\xED\xB0\x80\xED\xA0\x80", "\xED\xB0\x80\xED\xA0\x80"},
       {"lastLow", "a\xED\xBF\xBF", "a\xED\xBF\xBF"},
       {"pairAsFourBytes", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
       /* i acute, no-break space, euro sign, i acute, degree sign, euro sign */
       {"pairAsTwoSurrogates", "\xED\xA0\x80\xED\xB0\x80",
        "\xC3\xAD\xC2\xA0\xE2\x82\xAC\xC3\xAD\xC2\xB0\xE2\x82\xAC"},
       {"cutShort", "\xED\xA0x", "\xC3\xAD\xC2\xA0x"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      winsim::UseMemory();
      // The name holds the only bytes beyond ASCII in the file, so it alone decides how the whole
      // file is decoded.
      Import(kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"" + c.inFile + "\"=dword:1\n");
      std::vector<std::string> names;
      for (const winsim::RegistryEntry &entry : winsim::Registry()) {
         // Skips the entry for the key SOFTWARE itself, which has no value name.
         if (entry.name) {
            names.push_back(*entry.name);
         }
      }
      EXPECT_THAT(names, testing::ElementsAre(c.held));
   }
}

TEST_F(MachineTest, ImportsAnsiText) {
   // In both places the byte e9 is followed by an ASCII character, which UTF-8 does not allow, so
   // the text is read as Windows-1252 and e9 becomes U+00E9.
   Import(kHeader + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Caf\xe9]\n\"v\"=\"\xe9\"\n");

   EXPECT_EQ(winsim::GetValue("SOFTWARE\\Caf\xe9", "v"), testbed::Wide(u"\u00e9"));
}

TEST_F(MachineTest, ImportsEveryKindOfData) {
   // The number in hex(N) is itself hexadecimal, so hex(b) is type 11, REG_QWORD. A comment line
   // may stand between continued lines, a space may follow a comma, and a byte may have one digit,
   // as in "03, 4". The three bytes of hex(4) are kept as they are and not padded to a whole
   // DWORD.
   Import(kHeader +
          "\n"
          "; a comment\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kinds]   ; after the key\n"
          "\"bin\"=hex:01,02,\\\n"
          "; between continued lines\n"
          "  03, 4\n"
          "\"none\"=hex(0):\n"
          "\"expand\"=hex(2):25,00,54,00,25,00,00,00\n"
          "\"multi\"=hex(7):61,00,00,00,00,00\n"
          "\"qword\"=hex(b):01,00,00,00,00,00,00,00\n"
          "\"short dword\"=hex(4):01,02,03\n"
          "\"odd type\"=hex(12345678):ff\n"
          "\"dword\"=dword:ffffffff   ; -1\n"
          "\"spaced\" = \"text\"\n"
          "\"escaped\"=\"a\\\\b\\\"c\"\n"
          "  \"indented\"=dword:1\n");

   // The explicit counts keep NULs inside the u16string. For multi, the 3 covers the letter, the
   // NUL that ends its string and the NUL that ends the list, which gives the six bytes 61 00 00
   // 00 00 00.
   struct {
      const char *name;
      winsim::Value value;
   } expected[] = {
       {"bin", MakeValue(win::REG_BINARY, {1, 2, 3, 4})},
       {"none", MakeValue(win::REG_NONE, {})},
       {"expand", MakeValue(win::REG_EXPAND_SZ, Utf16(std::u16string(u"%T%\0", 4)))},
       {"multi", MakeValue(win::REG_MULTI_SZ, Utf16(std::u16string(u"a\0\0", 3)))},
       {"qword", MakeValue(win::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0})},
       {"short dword", MakeValue(win::REG_DWORD, {1, 2, 3})},
       {"odd type", MakeValue(0x12345678, {0xff})},
       {"dword", testbed::Dword(0xffffffff)},
       {"spaced", testbed::Text("text")},
       {"escaped", testbed::Text("a\\b\"c")},
       {"indented", testbed::Dword(1)},
   };
   for (const auto &e : expected) {
      EXPECT_EQ(winsim::GetValue("SOFTWARE\\Kinds", e.name), e.value) << e.name;
   }
}

TEST_F(MachineTest, DeletionsOfKeysAndValues) {
   // Sections take effect in file order. Deleting "a" removes A together with its subkey B
   // whatever the case, and a value line under a deletion header is passed over: it neither fails
   // nor brings the key back. Opening C a second time keeps what it held, so "gone"=- takes away
   // just that value.
   Import(kHeader +
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B]\n"
          "\"x\"=\"1\"\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n"
          "\"keep\"=\"1\"\n"
          "\"gone\"=\"1\"\n"
          "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\a]\n"
          "\"ignored\"=\"1\"\n"
          "[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n"
          "\"gone\"=-\n");

   EXPECT_EQ(winsim::ExportReg(), kHeader +
                                      "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
                                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n"
                                      "\"keep\"=\"1\"\n\n");
}

/* Every value comes back byte for byte through its line. */
struct RoundTripCase {
   // Becomes part of the test's name, for which GoogleTest wants letters and digits only and no
   // duplicates within the suite.
   const char *name;
   winsim::Value value;
   // The whole value line as exported, without its newline, which the test adds.
   const char *line;
};

class RoundTripTest : public MachineTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTripTest, ValueComesBackByteForByte) {
   const RoundTripCase &c = GetParam();
   winsim::SetValue("SOFTWARE\\R", "v", c.value);
   std::string text = winsim::ExportReg();
   // Comparing the whole text also pins the form chosen for the value. An import that merely
   // accepted some other form would not show such a change.
   EXPECT_EQ(text, kHeader +
                       "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\R]\n" +
                       c.line + "\n\n");

   // Without this reset the value set above would still be there, and the checks below would pass
   // even if the import did nothing.
   winsim::UseMemory();
   Import(text);

   EXPECT_EQ(winsim::GetValue("SOFTWARE\\R", "v"), c.value);
   EXPECT_EQ(winsim::ExportReg(), text);
}

// Quoted text is used only for REG_SZ data that is printable ASCII with a single NUL, at its end.
// A missing NUL, an inner one, an odd byte count, a tab or a letter like U+00E9 all lead to
// hex(1). So empty text, which is just its NUL, gives "", while no bytes at all gives a bare
// hex(1):. In the same way dword: needs exactly four bytes (42 is 0000002a), and three go out as
// hex(4).
INSTANTIATE_TEST_SUITE_P(
    Values, RoundTripTest,
    ::testing::Values(
        RoundTripCase{"Text", testbed::Text("COM3"), "\"v\"=\"COM3\""},
        RoundTripCase{"QuoteAndBackslash", testbed::Text("a\"b\\c"), "\"v\"=\"a\\\"b\\\\c\""},
        RoundTripCase{"EmptyText", testbed::Text(""), "\"v\"=\"\""},
        RoundTripCase{"NoNul", MakeValue(win::REG_SZ, Utf16(u"COM3")),
                      "\"v\"=hex(1):43,00,4f,00,4d,00,33,00"},
        RoundTripCase{"InnerNul", MakeValue(win::REG_SZ, Utf16(std::u16string(u"a\0b\0", 4))),
                      "\"v\"=hex(1):61,00,00,00,62,00,00,00"},
        RoundTripCase{"OddByteCount", MakeValue(win::REG_SZ, {0x41, 0x00, 0x42}),
                      "\"v\"=hex(1):41,00,42"},
        RoundTripCase{"NoBytes", MakeValue(win::REG_SZ, {}), "\"v\"=hex(1):"},
        RoundTripCase{"NotAscii", testbed::Wide(u"\u00e9"), "\"v\"=hex(1):e9,00,00,00"},
        RoundTripCase{"Tab", testbed::Text("a\tb"), "\"v\"=hex(1):61,00,09,00,62,00,00,00"},
        RoundTripCase{"Dword", testbed::Dword(42), "\"v\"=dword:0000002a"},
        RoundTripCase{"ShortDword", MakeValue(win::REG_DWORD, {1, 2, 3}), "\"v\"=hex(4):01,02,03"},
        RoundTripCase{"Binary", MakeValue(win::REG_BINARY, {0xde, 0xad}), "\"v\"=hex:de,ad"},
        RoundTripCase{"Expand", testbed::Text("%T%", win::REG_EXPAND_SZ),
                      "\"v\"=hex(2):25,00,54,00,25,00,00,00"},
        RoundTripCase{"None", MakeValue(win::REG_NONE, {}), "\"v\"=hex(0):"},
        RoundTripCase{"OddType", MakeValue(0x12345678, {1}), "\"v\"=hex(12345678):01"}),
    [](const ::testing::TestParamInfo<RoundTripCase> &info) {
       return std::string(info.param.name);
    });

TEST_F(MachineTest, OddValueNamesRoundTrip) {
   winsim::SetValue("SOFTWARE\\R", "a\"\\b", testbed::Dword(1));
   // A value named "@" is not the default value. The file tells them apart by the quotes: "@"= for
   // this name, a bare @= for the empty one set next.
   winsim::SetValue("SOFTWARE\\R", "@", testbed::Dword(2));
   winsim::SetValue("SOFTWARE\\R", "", testbed::Dword(3));
   // Line breaks in a name go out as the escapes \n and \r, since a raw one would split the
   // value's line in two.
   winsim::SetValue("SOFTWARE\\R", "two\nlines\r", testbed::Dword(4));
   std::string text = winsim::ExportReg();
   EXPECT_NE(text.find("\"two\\nlines\\r\"=dword:00000004\n"), std::string::npos) << text;
   // One search for three joined lines checks the order as well: the default value, then "@", then
   // the name that begins with a letter.
   EXPECT_NE(text.find("@=dword:00000003\n\"@\"=dword:00000002\n\"a\\\"\\\\b\"=dword:00000001\n"),
             std::string::npos)
       << text;

   winsim::UseMemory();
   Import(text);

   EXPECT_EQ(winsim::GetValue("SOFTWARE\\R", "a\"\\b"), testbed::Dword(1));
   EXPECT_EQ(winsim::GetValue("SOFTWARE\\R", "@"), testbed::Dword(2));
   EXPECT_EQ(winsim::GetValue("SOFTWARE\\R", ""), testbed::Dword(3));
   EXPECT_EQ(winsim::GetValue("SOFTWARE\\R", "two\nlines\r"), testbed::Dword(4));
}

TEST_F(MachineTest, LongHexIsContinuedWithinEightyColumns) {
   std::vector<uint8_t> data;
   for (int i = 0; i < 200; i++) {
      data.push_back(static_cast<uint8_t>(i));
   }
   // The long name takes up room on the first line, so that line has to break after fewer bytes
   // than the ones that follow.
   winsim::SetValue("SOFTWARE\\R", "a long value name", MakeValue(win::REG_BINARY, data));
   std::string text = winsim::ExportReg();
   std::istringstream lines(text);
   std::string line;
   int continued = 0;
   while (std::getline(lines, line)) {
      EXPECT_LE(line.size(), 80u) << line;
      // Calling back() on an empty string is undefined, and the export has blank lines between
      // keys, hence the test for empty first.
      continued += !line.empty() && line.back() == '\\' ? 1 : 0;
   }
   // 200 bytes need 400 digits and 199 commas, 599 characters. That is more than seven lines of 80
   // can hold, so there are at least eight lines, and all but the last end in a backslash.
   EXPECT_GE(continued, 7);

   winsim::UseMemory();
   Import(text);

   EXPECT_EQ(winsim::GetValue("SOFTWARE\\R", "a long value name"),
             MakeValue(win::REG_BINARY, data));
}

/* Text that cannot be read: named by line, and nothing of it is merged. */
struct BadCase {
   const char *name;
   // A std::string and not a pointer, because one text holds a NUL and others are built at run
   // time.
   std::string text;
   const char *error;
};

class BadRegTest : public MachineTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadRegTest, NamesTheLineAndChangesNothing) {
   // Gives the registry some content, so that a failed import that cleared it would be noticed as
   // well as one that added to it.
   winsim::SetValue("SOFTWARE\\Before", "v", testbed::Dword(1));
   std::string before = winsim::ExportReg();
   std::string error;

   EXPECT_FALSE(winsim::ImportReg(GetParam().text, &error));

   EXPECT_EQ(error, GetParam().error);
   EXPECT_EQ(winsim::ExportReg(), before);
}

const std::string kKeyLine = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"ok\"=\"merged?\"\n";

/* A path of levels keys below HKEY_LOCAL_MACHINE, each named name. */
std::string DeepPath(size_t levels, const std::string &name = "k") {
   std::string path;
   for (size_t i = 0; i < levels; i++) {
      path += (i == 0 ? "" : "\\") + name;
   }
   return path;
}

std::string DeepKey(size_t levels) {
   return "[HKEY_LOCAL_MACHINE\\" + DeepPath(levels) + "]\n";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BadRegTest,
    ::testing::Values(
        BadCase{"Empty", "", "import:1: expected \"Windows Registry Editor Version 5.00\""},
        BadCase{"Regedit4", "REGEDIT4\n",
                "import:1: expected \"Windows Registry Editor Version 5.00\""},
        BadCase{"ValueBeforeKey", kHeader + "\n\"x\"=\"1\"\n", "import:3: value before any key"},
        BadCase{"OtherRoot", kHeader + "\n[HKEY_CURRENT_USER\\X]\n",
                "import:3: only HKEY_LOCAL_MACHINE is held, not 'HKEY_CURRENT_USER'"},
        BadCase{"EmptyKeyName", kHeader + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n",
                "import:2: empty key name in 'HKEY_LOCAL_MACHINE\\A\\\\B'"},
        BadCase{"UnclosedKey", kHeader + "[HKEY_LOCAL_MACHINE\\X\n",
                "import:2: key without its closing ']'"},
        BadCase{"UnclosedText", kHeader + kKeyLine + "\"a\"=\"open\n",
                "import:4: text without its closing '\"'"},
        BadCase{"UnknownEscape", kHeader + kKeyLine + "\"a\"=\"x\\q\"\n",
                "import:4: unknown escape '\\q'"},
        BadCase{"BadHexOnContinuedLine", kHeader + kKeyLine + "\"a\"=hex:01,\\\n  0g\n",
                "import:5: expected ',' between hex bytes"},
        BadCase{"MissingByte", kHeader + kKeyLine + "\"a\"=hex:01,,02\n",
                "import:4: expected a hex byte after ','"},
        BadCase{"ContinuedPastTheEnd", kHeader + kKeyLine + "\"a\"=hex:01,\\\n",
                "import:4: the value continues past the end of the file"},
        BadCase{"LongDword", kHeader + kKeyLine + "\"a\"=dword:123456789\n",
                "import:4: dword: wants one to eight hex digits"},
        BadCase{"UnknownData", kHeader + kKeyLine + "\"a\"=bogus:1\n",
                "import:4: unknown kind of value data"},
        BadCase{"NoEquals", kHeader + kKeyLine + "\"a\" \"1\"\n",
                "import:4: expected '=' after the value's name"},
        BadCase{"Garbage", kHeader + kKeyLine + "garbage\n",
                "import:4: expected a [key] or a value"},
        BadCase{"NulInKeyName",
                kHeader + "\n[HKEY_LOCAL_MACHINE\\A" + std::string(1, '\0') + "B]\n",
                "import:3: a NUL character"},
        BadCase{"NulInValueName", kHeader + kKeyLine + "\"a\\0b\"=\"1\"\n",
                "import:4: a value name holding a NUL"},
        BadCase{"DeeperThan512Levels", kHeader + kKeyLine + DeepKey(513),
                "import:4: key deeper than 512 levels"},
        BadCase{"HundredThousandLevels", kHeader + DeepKey(100000) + "\"v\"=\"1\"\n",
                "import:2: key deeper than 512 levels"},
        BadCase{"DeepDeletion", kHeader + "[-HKEY_LOCAL_MACHINE\\" + DeepPath(513) + "]\n",
                "import:2: key deeper than 512 levels"},
        BadCase{"OddByteAfterUtf16",
                Utf16File(u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\A]") + "x",
                "import:2: not valid UTF-16LE"}),
    [](const ::testing::TestParamInfo<BadCase> &info) { return std::string(info.param.name); });

/* The deepest key Windows holds comes back whole; its file holds each key once, under its path. */
TEST_F(MachineTest, TheDeepestKeyRoundTrips) {
   Import(kHeader + DeepKey(512) + "\"v\"=dword:00000001\n");
   std::string text = winsim::ExportReg();

   /* 512 headers, the nth "[HKEY_LOCAL_MACHINE" + n times "\\k" + "]", and one value. */
   size_t expected = kHeader.size() + 1 + 512 * (sizeof "[HKEY_LOCAL_MACHINE]\n\n" - 1) +
                     2 * (512 * 513 / 2) + sizeof "\"v\"=dword:00000001\n" - 1;
   EXPECT_EQ(text.size(), expected);
   winsim::UseMemory();
   Import(text);
   EXPECT_EQ(winsim::GetValue(DeepPath(512), "v"), testbed::Dword(1));
   EXPECT_EQ(winsim::ExportReg(), text);
}

/* No call makes a key the file could not hold. */
TEST_F(MachineTest, NoKeyIsMadeDeeperThan512Levels) {
   std::string error;
   // Makes the whole chain of 512 keys, which the handle calls further down rely on.
   EXPECT_TRUE(winsim::CreateKey(DeepPath(512), &error)) << error;
   EXPECT_FALSE(winsim::CreateKey(DeepPath(513), &error));
   EXPECT_EQ(error, "key deeper than 512 levels");
   // Cleared so that the next check cannot pass on the message left by the call before.
   error.clear();
   EXPECT_FALSE(winsim::SetValue(DeepPath(513), "v", testbed::Dword(1), &error));
   EXPECT_EQ(error, "key deeper than 512 levels");

   win::HKEY key = nullptr;
   // Opens the key one level above the limit, to show that the limit counts from the root and not
   // from the handle a path is relative to.
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), DeepPath(511).c_str(), 0,
                                win::KEY_READ | win::KEY_WRITE, &key),
             win::ERROR_SUCCESS);
   win::HKEY sub = nullptr;
   win::DWORD disposition = 0;
   // 511 levels plus the two of "k\k" make 513. The call is refused as a whole and sub stays null,
   // although the first of the two keys exists.
   EXPECT_EQ(win::RegCreateKeyExA(key, "k\\k", 0, nullptr, 0, win::KEY_READ | win::KEY_WRITE,
                                  nullptr, &sub, &disposition),
             win::ERROR_INVALID_PARAMETER);
   EXPECT_EQ(sub, nullptr);
   // One level more is exactly 512, which is allowed. That key was made by CreateKey above, so it
   // is reported as opened and not as created.
   EXPECT_EQ(win::RegCreateKeyExA(key, "k", 0, nullptr, 0, win::KEY_READ | win::KEY_WRITE, nullptr,
                                  &sub, &disposition),
             win::ERROR_SUCCESS);
   EXPECT_EQ(disposition, static_cast<win::DWORD>(win::REG_OPENED_EXISTING_KEY));
   win::RegCloseKey(sub);
   win::RegCloseKey(key);
   EXPECT_FALSE(winsim::KeyExists(DeepPath(513)));
}

}  // namespace

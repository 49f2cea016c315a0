/*
 * registryTest.cpp --
 *
 *    The registry calls as Windows answers them, on the simulated machine
 *    and on a real registry alike: byte counts of the ANSI query,
 *    ERROR_MORE_DATA, the appended NUL, what a failed query leaves alone,
 *    the ANSI conversion both ways, the wide value calls' bytes, access
 *    rights, the WOW64 view, keys created with their parents.
 */

#include <cstring>

#include "machineFixture.h"

namespace {

using testbed::Raw;
using testbed::Utf16;
using testbed::Value;
using ::testing::ElementsAre;
using win::HKEY;

// The key most tests plant their values in. It lies two levels below SOFTWARE, so a test can
// delete or look for the parent SOFTWARE\Scribant as well.
const char kKey[] = "SOFTWARE\\Scribant\\SBAutoConnect";

// Adds KEY_WOW64_64KEY to the rights asked for, so a 32-bit process reaches the key where the
// testbed planted it and is not redirected to WOW6432Node. A failed open is reported without
// ending the test, and the key returned is then no usable handle. The caller closes what it gets.
HKEY Open(const char *path, win::REGSAM access) {
   win::HKEY key = nullptr;
   EXPECT_EQ(win::RegOpenKeyExA(win::LocalMachine(), path, 0, access | win::KEY_WOW64_64KEY, &key),
             win::ERROR_SUCCESS)
       << path;
   return key;
}

/* The handles open, where the machine counts them. */
void ExpectHandles(Answers &answers, const std::vector<std::string> &expected) {
   // Where handles are not counted the check is passed over in silence, so a test must not rest on
   // it alone.
   if (testbed::CountsHandles()) {
      answers.Equal("the open handles", testbed::OpenHandles(), expected);
   }
}

/* --- RegQueryValueExA ------------------------------------------------------- */

struct QueryCase {
   // Filled with __LINE__ in the table and given to Answers along with the file name, so a
   // mismatch belongs to a row and not to the test body that all rows share.
   int line;
   const char *name;
   Value stored;
   bool withData;   /* a buffer, or data NULL */
   win::DWORD size; /* in */
   win::LONG rc;
   win::DWORD sizeOut;
   std::string buffer; /* the buffer afterwards; '#' stands for an untouched byte */
   // Left out by rows that hold everywhere, which then get a default-constructed OnWindows; a row
   // that cannot be played or is answered otherwise somewhere sets it.
   OnWindows on;
};

// GoogleTest finds this by argument-dependent lookup and prints the row by its name; without it a
// failing parameter would be shown as a dump of its bytes.
void PrintTo(const QueryCase &c, std::ostream *os) {
   *os << c.name;
}

// Text is stored as UTF-16 but counted in ANSI bytes: "COM3" with its NUL is 10 stored bytes and
// answers 5. Offered 4 bytes, the query answers ERROR_MORE_DATA, still tells 5 and writes nothing.
// The explicit lengths, as in (u"COM3\0", 5), keep the NULs in the strings, since a constructor
// without a length stops at the first one.
std::vector<QueryCase> QueryCases() {
   // A NUL added by the query shows in the buffer but not in the size. In
   // OddByteCountDropsTheLastByte five stored bytes hold two whole units, 'C' and 'O'; the lone
   // 'M' is dropped, the size is 2 and the buffer gets "CO" and a NUL. In SurrogatePairIsTwoUnits
   // each half becomes a '?' of its own.
   return {
       {__LINE__, "TextWithNul", Raw(win::REG_SZ, Utf16(std::u16string(u"COM3\0", 5))), true, 8,
        win::ERROR_SUCCESS, 5, std::string("COM3\0###", 8)},
       {__LINE__, "TextExactFit", Raw(win::REG_SZ, Utf16(std::u16string(u"COM3\0", 5))), true, 5,
        win::ERROR_SUCCESS, 5, std::string("COM3\0###", 8)},
       {__LINE__, "TextTooSmall", Raw(win::REG_SZ, Utf16(std::u16string(u"COM3\0", 5))), true, 4,
        win::ERROR_MORE_DATA, 5, "########"},
       {__LINE__, "TextSizeOnly", Raw(win::REG_SZ, Utf16(std::u16string(u"COM3\0", 5))), false, 0,
        win::ERROR_SUCCESS, 5, "########"},
       {__LINE__, "NoNulGetsOneNotCounted", Raw(win::REG_SZ, Utf16(u"COM3")), true, 8,
        win::ERROR_SUCCESS, 4, std::string("COM3\0###", 8)},
       {__LINE__, "NoNulNoRoomForIt", Raw(win::REG_SZ, Utf16(u"COM3")), true, 4, win::ERROR_SUCCESS,
        4, "COM3####"},
       {__LINE__, "InnerNulKept", Raw(win::REG_SZ, Utf16(std::u16string(u"a\0b\0", 4))), true, 8,
        win::ERROR_SUCCESS, 4, std::string("a\0b\0####", 8)},
       {__LINE__, "EmptyGetsNoNul", Raw(win::REG_SZ, {}), true, 8, win::ERROR_SUCCESS, 0,
        "########"},
       {__LINE__, "ExpandNotExpanded", Raw(win::REG_EXPAND_SZ, Utf16(std::u16string(u"%T%\0", 4))),
        true, 8, win::ERROR_SUCCESS, 4, std::string("%T%\0####", 8)},
       {__LINE__, "MultiCountedInAnsi",
        Raw(win::REG_MULTI_SZ, Utf16(std::u16string(u"a\0bc\0\0", 6))), true, 8, win::ERROR_SUCCESS,
        6, std::string("a\0bc\0\0##", 8)},
       {__LINE__, "AnsiOfWindows1252",
        Raw(win::REG_SZ, Utf16(std::u16string(u"\u00e9\u20ac\0", 3))), true, 8, win::ERROR_SUCCESS,
        3, std::string("\xe9\x80\0#####", 8)},
       {__LINE__, "NotInCodePage", Raw(win::REG_SZ, Utf16(std::u16string(u"\u3042\0", 2))), true, 8,
        win::ERROR_SUCCESS, 2, std::string("?\0######", 8)},
       /* The five bytes Windows-1252 leaves undefined stand for the C1 controls. */
       {__LINE__, "C1ControlsOfUndefinedBytes",
        Raw(win::REG_SZ, Utf16(std::u16string(u"\u0081\u008d\0", 3))), true, 8, win::ERROR_SUCCESS,
        3, std::string("\x81\x8d\0#####", 8)},
       /* A character the code page lacks becomes its best fit, where the code page has one. */
       {__LINE__, "BestFit", Raw(win::REG_SZ, Utf16(std::u16string(u"\u0100\0", 2))), true, 8,
        win::ERROR_SUCCESS, 2, std::string("A\0######", 8)},
       {__LINE__, "SurrogatePairIsTwoUnits",
        Raw(win::REG_SZ, Utf16(std::u16string(u"\U0001F600\0", 3))), true, 8, win::ERROR_SUCCESS, 3,
        std::string("??\0#####", 8)},
       {__LINE__, "OddByteCountDropsTheLastByte", Raw(win::REG_SZ, {'C', 0, 'O', 0, 'M'}), true, 8,
        win::ERROR_SUCCESS, 2, std::string("CO\0#####", 8)},
       {__LINE__, "DwordFits", testbed::Dword(0x01020304), true, 4, win::ERROR_SUCCESS, 4,
        "\x04\x03\x02\x01####"},
       {__LINE__, "DwordTooSmall", testbed::Dword(7), true, 2, win::ERROR_MORE_DATA, 4, "########"},
       {__LINE__, "BinaryGetsNoNul", Raw(win::REG_BINARY, {1, 2, 3}), true, 8, win::ERROR_SUCCESS,
        3, "\x01\x02\x03#####"},
       {__LINE__, "BinaryTooSmall", Raw(win::REG_BINARY, {1, 2, 3}), true, 0, win::ERROR_MORE_DATA,
        3, "########"},
   };
}

// MachineTest is already a GoogleTest fixture, so the parameter comes in through
// WithParamInterface; deriving from TestWithParam too would bring in a second testing::Test base.
class QueryTest : public MachineTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTest, AnswersAsWindows) {
   const QueryCase &c = GetParam();
   SKIP_WHERE_CANNOT(c.on);
   testbed::SetValue(kKey, "Value", c.stored);
   HKEY key = Open(kKey, win::KEY_READ);
   char buffer[8];
   // All eight bytes are marked, even when the row offers fewer, so a write past the offered size
   // shows. In NoNulNoRoomForIt the size is 4 and the fifth byte must still be '#', not a NUL.
   memset(buffer, '#', sizeof buffer);
   // No row stores a value of type 99, so a type the query failed to fill in cannot pass for the
   // right one.
   win::DWORD type = 99;
   win::DWORD size = c.size;

   // With data NULL and a size given, the call is a question for the size: TextSizeOnly passes in
   // 0 and gets ERROR_SUCCESS and 5, not ERROR_MORE_DATA.
   win::LONG rc =
       win::RegQueryValueExA(key, "Value", nullptr, &type,
                             c.withData ? reinterpret_cast<win::BYTE *>(buffer) : nullptr, &size);

   Answers answers(__FILE__, c.line, c.on);
   answers.Equal("the answer", rc, c.rc);
   answers.Equal("the size", size, c.sizeOut);
   // Expected of every row, those answered with ERROR_MORE_DATA included: a buffer that is too
   // small withholds the data but not the type or the size needed.
   answers.Equal("the type", type, c.stored.type);
   // Built with an explicit length, so the bytes after a NUL are compared too.
   answers.Equal("the buffer", std::string(buffer, sizeof buffer), c.buffer);
   EXPECT_EQ(win::RegCloseKey(key), win::ERROR_SUCCESS);
}

// The generator runs QueryCases() once and makes a test of each row. The row's name becomes the
// last part of the test's name, so it must be unique in the table and hold only characters
// GoogleTest accepts there, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Values, QueryTest, ::testing::ValuesIn(QueryCases()),
                         [](const ::testing::TestParamInfo<QueryCase> &info) {
                            return std::string(info.param.name);
                         });

/* --- RegQueryValueExW ------------------------------------------------------- */

/* What the wide query leaves in a 12-byte buffer: the stored bytes, no conversion. */
struct WideQueryCase {
   int line;
   const char *name;
   Value stored;
   // In bytes, not in UTF-16 units, as is sizeOut; it may be odd.
   win::DWORD size; /* in */
   win::LONG rc;
   win::DWORD sizeOut;
   std::vector<uint8_t> buffer; /* afterwards; 0xEE stands for an untouched byte */
   OnWindows on;
};

void PrintTo(const WideQueryCase &c, std::ostream *os) {
   *os << c.name;
}

// Written over the whole buffer before the call. No expected byte that the query writes has this
// value, so an E in a row can only mean a byte left alone.
constexpr uint8_t E = 0xEE;

// Each UTF-16 unit takes two bytes, so "COM3" with its NUL answers 10 and an offer of 8 is too
// small. The further arguments of testbed::Wide are the registry type, 1 for REG_SZ and 7 for
// REG_MULTI_SZ, and whether a NUL ends the stored text: with false the same "COM3" answers 8.
std::vector<WideQueryCase> WideQueryCases() {
   // The added NUL is two bytes or nothing. In NoNulRoomForHalfOfIt 8 bytes are stored and 9
   // offered, so the ninth stays E. In OddByteCountAsStored five bytes are copied and two zero
   // bytes follow them, though the size stays 5. MultiAsStored already ends in one NUL, and no
   // second is added to close the list.
   return {
       {__LINE__,
        "TextWithNul",
        testbed::Wide(u"COM3"),
        12,
        win::ERROR_SUCCESS,
        10,
        {'C', 0, 'O', 0, 'M', 0, '3', 0, 0, 0, E, E}},
       {__LINE__,
        "TextTooSmall",
        testbed::Wide(u"COM3"),
        8,
        win::ERROR_MORE_DATA,
        10,
        {E, E, E, E, E, E, E, E, E, E, E, E}},
       {__LINE__,
        "NoNulGetsOneNotCounted",
        testbed::Wide(u"COM3", 1, false),
        12,
        win::ERROR_SUCCESS,
        8,
        {'C', 0, 'O', 0, 'M', 0, '3', 0, 0, 0, E, E}},
       {__LINE__,
        "NoNulRoomForHalfOfIt",
        testbed::Wide(u"COM3", 1, false),
        9,
        win::ERROR_SUCCESS,
        8,
        {'C', 0, 'O', 0, 'M', 0, '3', 0, E, E, E, E}},
       {__LINE__,
        "EmptyGetsNoNul",
        Raw(win::REG_SZ, {}),
        12,
        win::ERROR_SUCCESS,
        0,
        {E, E, E, E, E, E, E, E, E, E, E, E}},
       {__LINE__,
        "OutsideTheCodePageKept",
        testbed::Wide(u"\u65E5\u672C"),
        12,
        win::ERROR_SUCCESS,
        6,
        {0xE5, 0x65, 0x2C, 0x67, 0, 0, E, E, E, E, E, E}},
       {__LINE__,
        "MultiAsStored",
        testbed::Wide(std::u16string(u"a\0b\0", 4), 7, false),
        12,
        win::ERROR_SUCCESS,
        8,
        {'a', 0, 0, 0, 'b', 0, 0, 0, E, E, E, E}},
       {__LINE__,
        "OddByteCountAsStored",
        Raw(win::REG_SZ, {'C', 0, 'O', 0, 'M'}),
        12,
        win::ERROR_SUCCESS,
        5,
        {'C', 0, 'O', 0, 'M', 0, 0, E, E, E, E, E}},
       {__LINE__,
        "DwordAsStored",
        testbed::Dword(0x01020304),
        12,
        win::ERROR_SUCCESS,
        4,
        {4, 3, 2, 1, E, E, E, E, E, E, E, E}},
       {__LINE__,
        "BinaryGetsNoNul",
        Raw(win::REG_BINARY, {1, 2, 3}),
        12,
        win::ERROR_SUCCESS,
        3,
        {1, 2, 3, E, E, E, E, E, E, E, E, E}},
   };
}

// WithParamInterface ties a fixture to one row type, so the wide rows need a class of their own
// even though the test body runs like that of QueryTest.
class WideQueryTest : public MachineTest, public ::testing::WithParamInterface<WideQueryCase> {};

TEST_P(WideQueryTest, AnswersAsWindows) {
   const WideQueryCase &c = GetParam();
   SKIP_WHERE_CANNOT(c.on);
   testbed::SetValue(kKey, "Value", c.stored);
   HKEY key = Open(kKey, win::KEY_READ);
   // Two bytes more than the longest value in the table, so even a row that gets all of its 10
   // bytes leaves marked bytes behind it.
   uint8_t buffer[12];
   memset(buffer, E, sizeof buffer);
   win::DWORD type = 99;
   win::DWORD size = c.size;

   win::LONG rc = win::RegQueryValueExW(key, u"Value", nullptr, &type, buffer, &size);

   Answers answers(__FILE__, c.line, c.on);
   answers.Equal("the answer", rc, c.rc);
   answers.Equal("the size", size, c.sizeOut);
   answers.Equal("the type", type, c.stored.type);
   answers.Equal("the buffer", std::vector<uint8_t>(buffer, buffer + sizeof buffer), c.buffer);
   // A failed query must not harm the handle: the close has to succeed after every row, whatever
   // the query answered.
   EXPECT_EQ(win::RegCloseKey(key), win::ERROR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Values, WideQueryTest, ::testing::ValuesIn(WideQueryCases()),
                         [](const ::testing::TestParamInfo<WideQueryCase> &info) {
                            return std::string(info.param.name);
                         });

// Three calls on one handle: the size alone, asked under a name in other case; a value that is not
// there; and a buffer without a size.
TEST_F(MachineTest, WideQueryOfSizeOnlyAndOfMissingValue) {
   testbed::SetValue(kKey, "Value", testbed::Wide(u"COM3"));
   HKEY key = Open(kKey, win::KEY_READ);
   win::DWORD size = 0;
   uint8_t buffer[4] = {E, E, E, E};
   win::DWORD offered = sizeof buffer;

   EXPECT_EQ(win::RegQueryValueExW(key, u"VALUE", nullptr, nullptr, nullptr, &size),
             win::ERROR_SUCCESS);
   // Four letters and the NUL, at two bytes each.
   EXPECT_EQ(size, 10u);
   EXPECT_EQ(win::RegQueryValueExW(key, u"Missing", nullptr, nullptr, buffer, &offered),
             win::ERROR_FILE_NOT_FOUND);
   // ERROR_FILE_NOT_FOUND must leave the size as it was passed in, here 4; a caller cannot take it
   // for the size of any value.
   EXPECT_EQ(offered, sizeof buffer);
   EXPECT_EQ(win::RegQueryValueExW(key, u"Value", nullptr, nullptr, buffer, nullptr),
             win::ERROR_INVALID_PARAMETER);
   win::RegCloseKey(key);
}

/*
 * Windows documents no value for the type after a failed query: a system
 * may leave it alone, Wine sets REG_NONE first. So the row asks nothing of
 * it, only of what Windows does leave alone.
 */
TEST_F(MachineTest, QueryOfMissingValueLeavesSizeAndBuffer) {
   // Another value is planted so that the key exists and opens; the answer then concerns the
   // missing value and not a missing key.
   testbed::SetValue(kKey, "Other", testbed::Text("x"));
   HKEY key = Open(kKey, win::KEY_READ);
   // The initializer fills the four bytes after "keep" with zeros, so the check below can compare
   // all eight.
   char buffer[8] = "keep";
   win::DWORD type = 77;
   win::DWORD size = sizeof buffer;

   EXPECT_EQ(win::RegQueryValueExA(key, "ListenToWTS", nullptr, &type,
                                   reinterpret_cast<win::BYTE *>(buffer), &size),
             win::ERROR_FILE_NOT_FOUND);

   EXPECT_EQ(size, sizeof buffer);
   EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("keep\0\0\0\0", 8));
   win::RegCloseKey(key);
}

// The two values differ in length, so the size tells which one answered: 5 for "COM1" and 8 for
// "default", each with its NUL. A null name and an empty one must both reach the default value.
TEST_F(MachineTest, ValueNamesIgnoreCaseAndEmptyNameIsTheDefault) {
   testbed::SetValue(kKey, "", testbed::Text("default"));
   testbed::SetValue(kKey, "Host", testbed::Text("COM1"));
   HKEY key = Open(kKey, win::KEY_READ);
   win::DWORD size = 0;

   EXPECT_EQ(win::RegQueryValueExA(key, "HOST", nullptr, nullptr, nullptr, &size), 0);
   EXPECT_EQ(size, 5u);
   // The 5 from the query before goes in as the size and does not matter, since without a buffer
   // the size is only written.
   EXPECT_EQ(win::RegQueryValueExA(key, nullptr, nullptr, nullptr, nullptr, &size), 0);
   EXPECT_EQ(size, 8u);
   EXPECT_EQ(win::RegQueryValueExA(key, "", nullptr, nullptr, nullptr, &size), 0);
   EXPECT_EQ(size, 8u);
   win::RegCloseKey(key);
}

/*
 * Names beyond ASCII fold as Windows folds them, not as Unicode's upper
 * case: the micro sign, the dotless i and the final sigma stay what they
 * are, a Greek letter with its iota subscript folds.
 */
TEST_F(MachineTest, ValueNamesFoldBeyondAsciiAsWindowsDoes) {
   // Each row stores a value under one name and asks for it under another; found tells whether
   // Windows takes the two for the same name.
   const struct {
      const char16_t *stored, *asked;
      bool found;
   } cases[] = {
       {u"\u00C4rger", u"\u00E4RGER", true}, /* Ä, ä */
       {u"\u0101", u"\u0100", true},         /* ā, Ā */
       {u"\u0436", u"\u0416", true},         /* ж, Ж */
       {u"\u1F80", u"\u1F88", true},         /* ᾀ, ᾈ */
       {u"\u00B5", u"\u039C", false},        /* µ, Μ */
       {u"\u0131", u"I", false},             /* ı, I */
       {u"\u03C2", u"\u03A3", false},        /* ς, Σ */
       {u"\u017F", u"S", false},             /* ſ, S */
   };
   testbed::CreateKey(kKey);
   // Both rights are needed because the same handle sets each value and then queries it.
   HKEY key = Open(kKey, win::KEY_READ | win::KEY_WRITE);
   // The values stay in the key from row to row, so a name that must not be found may not match
   // one stored by an earlier row either. Keep to that when adding rows.
   for (const auto &c : cases) {
      // Names a failing row by its first stored unit as a decimal number: 196 for U+00C4.
      SCOPED_TRACE(static_cast<unsigned>(c.stored[0]));
      // The text "1" and its NUL in UTF-16, four bytes; only the name matters here.
      const win::BYTE data[] = {'1', 0, 0, 0};
      // Must stop the test: if the value were not stored, the rows that expect it not to be found
      // would pass for the wrong reason.
      ASSERT_EQ(win::RegSetValueExW(key, c.stored, 0, win::REG_SZ, data, sizeof data),
                win::ERROR_SUCCESS);
      win::DWORD size = 0;
      EXPECT_EQ(win::RegQueryValueExW(key, c.asked, nullptr, nullptr, nullptr, &size),
                c.found ? win::ERROR_SUCCESS : win::ERROR_FILE_NOT_FOUND);
   }
   win::RegCloseKey(key);
}

/*
 * A wide name holds every UTF-16 unit: one with an unpaired surrogate is a
 * name of its own, neither the default value's nor that of the name
 * without it; the surrogate folds to itself, the letters around it fold,
 * and the names are listed with each unit as it was set.
 */
TEST_F(MachineTest, WideNamesKeepUnpairedSurrogates) {
   const struct {
      std::u16string name;
      win::DWORD data;
   } stored[] = {
       {u"", 1},
       {u"x", 2},
       {u"\xDFDF\xDFDF", 3},
       {u"x\xD800", 4},
       {u"\xD800x", 5},
       {u"\xDC00\xD800", 6}, /* a low surrogate before a high one: two unpaired */
       {u"\xDBFF", 7},
       {u"\U0001F600", 8}, /* a pair: one character */
   };
   // The rows with 0 are near misses: one unit or three where two are stored, a neighbouring
   // surrogate, half of a pair. U+10000 is D800 DC00, while the stored name holds the same units
   // in the other order, so it must not match.
   const struct {
      const char16_t *asked;
      win::DWORD data; /* 0: not found */
   } asked[] = {
       {u"", 1},
       {u"X", 2},
       {u"\xDFDF\xDFDF", 3},
       {u"\xDFDF", 0},
       {u"\xDFDF\xDFDF\xDFDF", 0},
       {u"X\xD800", 4},
       {u"\xD800X", 5},
       {u"\xD800", 0},
       {u"\xDC00\xD800", 6},
       {u"\xD800\xDC00", 0}, /* the pair of U+10000 */
       {u"\xDBFF", 7},
       {u"\xDBFE", 0},
       {u"\U0001F600", 8},
       {u"\xD83D", 0}, /* the pair's first half */
   };
   testbed::CreateKey(kKey);
   HKEY key = Open(kKey, win::KEY_READ | win::KEY_WRITE);
   std::vector<std::u16string> names;
   for (const auto &s : stored) {
      // The name ends at its NUL, so the empty first name sets the key's default value.
      ASSERT_EQ(win::RegSetValueExW(key, s.name.c_str(), 0, win::REG_DWORD,
                                    reinterpret_cast<const win::BYTE *>(&s.data), sizeof s.data),
                win::ERROR_SUCCESS);
      names.push_back(s.name);
   }

   for (const auto &a : asked) {
      SCOPED_TRACE(::testing::PrintToString(std::u16string(a.asked)));
      // Starts at 0, the table's mark for not found, so the one comparison of the data also checks
      // that a failed query wrote nothing into it.
      win::DWORD data = 0;
      win::DWORD size = sizeof data;
      EXPECT_EQ(win::RegQueryValueExW(key, a.asked, nullptr, nullptr,
                                      reinterpret_cast<win::BYTE *>(&data), &size),
                a.data != 0 ? win::ERROR_SUCCESS : win::ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(data, a.data);
   }
   win::RegCloseKey(key);
   // Read back outside the wide calls to show that no odd name fell together with a plain one: if
   // the surrogate of "x\xD800" were dropped on the way, "x" would now hold 4 and not 2.
   EXPECT_EQ(testbed::GetValue(kKey, ""), testbed::Dword(1));
   EXPECT_EQ(testbed::GetValue(kKey, "x"), testbed::Dword(2));
   // The order in which the names are listed is left open; each must appear exactly once, unit for
   // unit.
   EXPECT_THAT(testbed::ValueNames(kKey), ::testing::UnorderedElementsAreArray(names));
}

// Without a size the call cannot know how much room the buffer has, so it refuses, although the
// value exists and the key may be read.
TEST_F(MachineTest, QueryWithDataButNoSize) {
   testbed::SetValue(kKey, "Host", testbed::Text("COM1"));
   HKEY key = Open(kKey, win::KEY_READ);
   win::BYTE buffer[8];

   EXPECT_EQ(win::RegQueryValueExA(key, "Host", nullptr, nullptr, buffer, nullptr),
             win::ERROR_INVALID_PARAMETER);
   win::RegCloseKey(key);
}

/* --- RegSetValueExA ------------------------------------------------------------ */

struct SetCase {
   int line;
   const char *name;
   win::DWORD type;
   std::string buffer; /* what the caller's memory holds */
   // May be less than the buffer holds: the bytes after the count are there to show whether the
   // call looks at them.
   win::DWORD count;   /* the byte count passed */
   Value stored;
   OnWindows on;
};

void PrintTo(const SetCase &c, std::ostream *os) {
   *os << c.name;
}

/* A row the simulated machine answers otherwise on purpose. */
const OnWindows kReadsNothingPast = SimulatedOtherwise(
    "the simulated machine reads no byte past the count it is given", "the value stored");

// NoNulAfterCount passes 4 bytes of "COM3X": the byte behind the count is no NUL, so 8 bytes of
// UTF-16 are stored and nothing is added. Empty passes 0 bytes, and the NUL that lies behind them
// is not counted. Only the text types are converted; REG_DWORD and REG_BINARY are stored byte for
// byte.
std::vector<SetCase> SetCases() {
   return {
       {__LINE__, "TextWithNul", win::REG_SZ, std::string("COM3\0", 5), 5,
        Raw(win::REG_SZ, Utf16(std::u16string(u"COM3\0", 5)))},
       /*
        * Windows counts the NUL that follows a count which left it out, reading
        * past the data it is given; the simulated machine reads nothing past it.
        */
       {__LINE__, "ForgottenNulCounted", win::REG_SZ, std::string("COM3\0", 5), 4,
        Raw(win::REG_SZ, Utf16(std::u16string(u"COM3\0", 5))), kReadsNothingPast},
       {__LINE__, "NoNulAfterCount", win::REG_SZ, "COM3X", 4, Raw(win::REG_SZ, Utf16(u"COM3"))},
       {__LINE__, "Windows1252ToUtf16", win::REG_SZ, std::string("\xe9\x80\0", 3), 3,
        Raw(win::REG_SZ, Utf16(std::u16string(u"\u00e9\u20ac\0", 3)))},
       {__LINE__, "C1BytesToControls", win::REG_SZ, std::string("\x81\x8d\0", 3), 3,
        Raw(win::REG_SZ, Utf16(std::u16string(u"\u0081\u008d\0", 3)))},
       {__LINE__, "ExpandConverted", win::REG_EXPAND_SZ, std::string("%T%\0", 4), 4,
        Raw(win::REG_EXPAND_SZ, Utf16(std::u16string(u"%T%\0", 4)))},
       {__LINE__, "MultiConverted", win::REG_MULTI_SZ, std::string("a\0b\0\0", 5), 5,
        Raw(win::REG_MULTI_SZ, Utf16(std::u16string(u"a\0b\0\0", 5)))},
       {__LINE__, "DwordRaw", win::REG_DWORD, std::string("\x05\0\0\0", 4), 4, testbed::Dword(5)},
       {__LINE__, "BinaryRawEvenWithoutNul", win::REG_BINARY, "\xe9\x80X", 2,
        Raw(win::REG_BINARY, {0xe9, 0x80})},
       {__LINE__, "Empty", win::REG_SZ, "", 0, Raw(win::REG_SZ, {})},
   };
}

class SetTest : public MachineTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetTest, StoresAsWindows) {
   const SetCase &c = GetParam();
   SKIP_WHERE_CANNOT(c.on);
   testbed::CreateKey(kKey);
   // Opened to write only, so the stored value is read back through the testbed; a query on this
   // handle would be denied.
   HKEY key = Open(kKey, win::KEY_WRITE);

   // c_str() has a NUL after the last byte of the string, so there is memory to read behind the
   // count even where the count covers the whole buffer.
   win::LONG rc = win::RegSetValueExA(
       key, "Value", 0, c.type, reinterpret_cast<const win::BYTE *>(c.buffer.c_str()), c.count);

   Answers answers(__FILE__, c.line, c.on);
   answers.Equal("the answer", rc, win::ERROR_SUCCESS);
   // The value may be missing, so both sides are optionals and a value that was not stored shows
   // as a mismatch.
   answers.Equal("the value stored", testbed::GetValue(kKey, "Value"),
                 std::optional<Value>(c.stored));
   win::RegCloseKey(key);
}

INSTANTIATE_TEST_SUITE_P(Values, SetTest, ::testing::ValuesIn(SetCases()),
                         [](const ::testing::TestParamInfo<SetCase> &info) {
                            return std::string(info.param.name);
                         });

/* --- RegSetValueExW ------------------------------------------------------------ */

struct WideSetCase {
   int line;
   const char *name;
   win::DWORD type;
   std::vector<uint8_t> buffer; /* what the caller's memory holds */
   win::DWORD count;            /* the byte count passed */
   Value stored;
   OnWindows on;
};

void PrintTo(const WideSetCase &c, std::ostream *os) {
   *os << c.name;
}

// A vector has no terminator of its own, so a text row whose count leaves out the NUL must hold at
// least two more bytes, where Windows looks for one. OddCountAsGiven has 0xFF there, so its three
// bytes are stored as they are. BinaryAsGiven has a zero unit behind its count, which is not
// counted because the type is no text.
std::vector<WideSetCase> WideSetCases() {
   return {
       {__LINE__, "TextWithNul", win::REG_SZ, {'a', 0, 'b', 0, 0, 0}, 6, testbed::Wide(u"ab")},
       /* As the ANSI call: a NUL that follows a count which left it out is counted. */
       {__LINE__,
        "ForgottenNulCounted",
        win::REG_SZ,
        {'a', 0, 'b', 0, 0, 0},
        4,
        testbed::Wide(u"ab"),
        kReadsNothingPast},
       {__LINE__,
        "NoNulAfterCount",
        win::REG_SZ,
        {'a', 0, 'b', 0, 'c', 0},
        4,
        testbed::Wide(u"ab", 1, false)},
       {__LINE__,
        "OutsideTheCodePageKept",
        win::REG_SZ,
        {0xE5, 0x65, 0, 0},
        4,
        testbed::Wide(u"\u65E5")},
       {__LINE__,
        "OddCountAsGiven",
        win::REG_SZ,
        {'a', 0, 'b', 0xFF, 0xFF},
        3,
        Raw(win::REG_SZ, {'a', 0, 'b'})},
       {__LINE__, "BinaryAsGiven", win::REG_BINARY, {1, 2, 0, 0}, 2, Raw(win::REG_BINARY, {1, 2})},
   };
}

class WideSetTest : public MachineTest, public ::testing::WithParamInterface<WideSetCase> {};

TEST_P(WideSetTest, StoresAsWindows) {
   const WideSetCase &c = GetParam();
   SKIP_WHERE_CANNOT(c.on);
   testbed::CreateKey(kKey);
   HKEY key = Open(kKey, win::KEY_WRITE);

   win::LONG rc = win::RegSetValueExW(key, u"Value", 0, c.type, c.buffer.data(), c.count);

   Answers answers(__FILE__, c.line, c.on);
   answers.Equal("the answer", rc, win::ERROR_SUCCESS);
   answers.Equal("the value stored", testbed::GetValue(kKey, "Value"),
                 std::optional<Value>(c.stored));
   win::RegCloseKey(key);
}

INSTANTIATE_TEST_SUITE_P(Values, WideSetTest, ::testing::ValuesIn(WideSetCases()),
                         [](const ::testing::TestParamInfo<WideSetCase> &info) {
                            return std::string(info.param.name);
                         });

// The count promises 4 bytes that a null pointer cannot give. The call must fail without leaving
// an empty value behind, hence the check that nothing is stored.
TEST_F(MachineTest, SetWithoutDataButWithCountIsNoAccess) {
   testbed::CreateKey(kKey);
   HKEY key = Open(kKey, win::KEY_WRITE);

   EXPECT_EQ(win::RegSetValueExA(key, "Value", 0, win::REG_BINARY, nullptr, 4),
             codes::ERROR_NOACCESS);

   EXPECT_EQ(testbed::GetValue(kKey, "Value"), std::nullopt);
   win::RegCloseKey(key);
}

/* --- Access rights and handles ----------------------------------------------------- */

struct AccessCase {
   int line;
   const char *name;
   win::REGSAM access;
   win::LONG query;
   win::LONG set;
   OnWindows on;
};

void PrintTo(const AccessCase &c, std::ostream *os) {
   *os << c.name;
}

class AccessTest : public MachineTest, public ::testing::WithParamInterface<AccessCase> {};

// The rights are checked at each call and not at the open: even the row with no rights gets a
// handle, and then both calls are denied. The set would replace "ENU" by "DEU", so the value read
// afterwards tells whether a denied set changed something all the same.
TEST_P(AccessTest, QueryNeedsQueryValueAndSetNeedsSetValue) {
   const AccessCase &c = GetParam();
   SKIP_WHERE_CANNOT(c.on);
   testbed::SetValue(kKey, "Lang", testbed::Text("ENU"));
   HKEY key = Open(kKey, c.access);
   win::DWORD size = 0;

   win::LONG query = win::RegQueryValueExA(key, "Lang", nullptr, nullptr, nullptr, &size);
   // Four bytes, three letters and the NUL.
   win::LONG set = win::RegSetValueExA(key, "Lang", 0, win::REG_SZ,
                                       reinterpret_cast<const win::BYTE *>("DEU"), 4);

   Answers answers(__FILE__, c.line, c.on);
   answers.Equal("the query", query, c.query);
   answers.Equal("the set", set, c.set);
   answers.Equal("the value", testbed::GetValue(kKey, "Lang"),
                 std::optional<Value>(testbed::Text(c.set == 0 ? "DEU" : "ENU")));
   win::RegCloseKey(key);
}

// KEY_READ holds the right to query values but not to set them, KEY_WRITE the reverse.
// GENERIC_READ holds neither bit itself; Windows maps it to the key's read rights at the open, so
// it must behave as KEY_READ does.
INSTANTIATE_TEST_SUITE_P(
    Masks, AccessTest,
    ::testing::Values(
        AccessCase{__LINE__, "Read", win::KEY_READ, 0, win::ERROR_ACCESS_DENIED},
        AccessCase{__LINE__, "Write", win::KEY_WRITE, win::ERROR_ACCESS_DENIED, 0},
        AccessCase{__LINE__, "Both", win::KEY_READ | win::KEY_WRITE, 0, 0},
        AccessCase{__LINE__, "BothWith64BitView",
                   win::KEY_READ | win::KEY_WRITE | win::KEY_WOW64_64KEY, 0, 0},
        AccessCase{__LINE__, "GenericRead", win::GENERIC_READ, 0, win::ERROR_ACCESS_DENIED},
        AccessCase{__LINE__, "None", 0, win::ERROR_ACCESS_DENIED, win::ERROR_ACCESS_DENIED}),
    [](const ::testing::TestParamInfo<AccessCase> &info) { return std::string(info.param.name); });

TEST_F(MachineTest, ClosedOrUnknownKeyIsAnInvalidHandle) {
   testbed::SetValue(kKey, "Lang", testbed::Text("ENU"));
   HKEY key = Open(kKey, win::KEY_READ);
   EXPECT_EQ(win::RegCloseKey(key), win::ERROR_SUCCESS);
   win::DWORD size = 0;
   HKEY bogus = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x12345));

   // No key is opened between the first close and these calls, because Windows may give a closed
   // handle's value out again and the calls would then reach the new key.
   EXPECT_EQ(win::RegCloseKey(key), win::ERROR_INVALID_HANDLE);
   EXPECT_EQ(win::RegQueryValueExA(key, "Lang", nullptr, nullptr, nullptr, &size),
             win::ERROR_INVALID_HANDLE);
   EXPECT_EQ(win::RegSetValueExA(bogus, "Lang", 0, win::REG_SZ,
                                 reinterpret_cast<const win::BYTE *>("x"), 2),
             win::ERROR_INVALID_HANDLE);
   HKEY sub = nullptr;
   EXPECT_EQ(win::RegOpenKeyExA(bogus, "x", 0, win::KEY_READ, &sub), win::ERROR_INVALID_HANDLE);
   // A predefined key is no handle that someone opened, yet closing it is answered with success.
   EXPECT_EQ(win::RegCloseKey(win::LocalMachine()), win::ERROR_SUCCESS);
}

/* A call with more than one thing wrong: which Windows answers first. */
struct CheckOrderCase {
   int line;
   const char *name;
   // A plain function pointer, so the lambdas in the table can capture nothing; a row that needs
   // another key ignores the one it is given.
   win::LONG (*call)(HKEY readOnly); /* given a key opened KEY_READ */
   win::LONG rc;
   OnWindows on;
};

void PrintTo(const CheckOrderCase &c, std::ostream *os) {
   *os << c.name;
}

HKEY Bogus() {
   return reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x12345));
}

// Each set is wrong in two ways, and the answer tells which check came first. On the read-only key
// ERROR_ACCESS_DENIED would be the other answer, on the key that does not exist
// ERROR_INVALID_HANDLE.
std::vector<CheckOrderCase> CheckOrderCases() {
   return {
       /* Data missing is told before the key's rights, and before the key itself. */
       {__LINE__, "SetWithoutDataOnReadOnlyKey",
        [](HKEY key) { return win::RegSetValueExA(key, "Value", 0, win::REG_BINARY, nullptr, 4); },
        codes::ERROR_NOACCESS},
       {__LINE__, "WideSetWithoutDataOnReadOnlyKey",
        [](HKEY key) { return win::RegSetValueExW(key, u"Value", 0, win::REG_BINARY, nullptr, 4); },
        codes::ERROR_NOACCESS},
       {__LINE__, "SetWithoutDataOnNoKey",
        [](HKEY) { return win::RegSetValueExA(Bogus(), "Value", 0, win::REG_BINARY, nullptr, 4); },
        codes::ERROR_NOACCESS},
       /* The predefined key is a key of its own for the value calls. */
       {__LINE__, "QueryOfThePredefinedKey",
        [](HKEY) {
           // ERROR_FILE_NOT_FOUND speaks of the value, so the predefined key was accepted without
           // being opened first.
           win::DWORD size = 0;
           return win::RegQueryValueExA(win::LocalMachine(), "ScribantNoSuchValue", nullptr,
                                        nullptr, nullptr, &size);
        },
        win::ERROR_FILE_NOT_FOUND},
   };
}

class CheckOrderTest : public MachineTest, public ::testing::WithParamInterface<CheckOrderCase> {};

TEST_P(CheckOrderTest, AnswersAsWindows) {
   const CheckOrderCase &c = GetParam();
   SKIP_WHERE_CANNOT(c.on);
   // Only "Lang" is planted. The rows name "Value" in their sets, so finding it afterwards would
   // mean that a refused call had stored something.
   testbed::SetValue(kKey, "Lang", testbed::Text("ENU"));
   HKEY key = Open(kKey, win::KEY_READ);

   win::LONG rc = c.call(key);

   Answers answers(__FILE__, c.line, c.on);
   answers.Equal("the answer", rc, c.rc);
   answers.Equal("the value", testbed::GetValue(kKey, "Value"), std::optional<Value>());
   win::RegCloseKey(key);
}

INSTANTIATE_TEST_SUITE_P(Calls, CheckOrderTest, ::testing::ValuesIn(CheckOrderCases()),
                         [](const ::testing::TestParamInfo<CheckOrderCase> &info) {
                            return std::string(info.param.name);
                         });

TEST_F(MachineTest, CreateWithReservedSetIsAnInvalidParameter) {
   // Set beforehand to something other than null, so a call that clears the key can be told from
   // one that leaves it alone. A failed open does clear it, as OpenOnlyOpens shows.
   HKEY key = Bogus();

   EXPECT_EQ(win::RegCreateKeyExA(win::LocalMachine(), kKey, 1, nullptr, 0,
                                  win::KEY_READ | win::KEY_WOW64_64KEY, nullptr, &key, nullptr),
             win::ERROR_INVALID_PARAMETER);

   EXPECT_EQ(key, Bogus()) << "the key is left as it was";
   EXPECT_FALSE(testbed::KeyExists(kKey));
}

TEST_F(MachineTest, KeyDeletedUnderAnOpenHandle) {
   testbed::SetValue(kKey, "Lang", testbed::Text("ENU"));
   HKEY key = Open(kKey, win::KEY_READ | win::KEY_WRITE);
   // Deletes the parent, and the key the handle stands for goes with it.
   testbed::DeleteKey("SOFTWARE\\Scribant");
   win::DWORD size = 0;

   // The handle itself stays valid after its key is gone: the answer is ERROR_KEY_DELETED and not
   // ERROR_INVALID_HANDLE, and the handle still has to be closed. A set through it must not bring
   // the key back.
   EXPECT_EQ(win::RegQueryValueExA(key, "Lang", nullptr, nullptr, nullptr, &size),
             win::ERROR_KEY_DELETED);
   EXPECT_EQ(win::RegSetValueExA(key, "Lang", 0, win::REG_SZ,
                                 reinterpret_cast<const win::BYTE *>("x"), 2),
             win::ERROR_KEY_DELETED);
   EXPECT_FALSE(testbed::KeyExists(kKey));
   win::RegCloseKey(key);
}

/* --- Opening and creating ------------------------------------------------------------ */

TEST_F(MachineTest, OpenOnlyOpens) {
   // Only the first key of the path is there, so an open that created something on its way would
   // leave SOFTWARE\Scribant behind.
   testbed::CreateKey("SOFTWARE");
   // Any value but null will do: it shows that the failed open sets the key to null.
   HKEY key = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x999));

   EXPECT_EQ(
       win::RegOpenKeyExA(win::LocalMachine(), kKey, 0, win::KEY_READ | win::KEY_WOW64_64KEY, &key),
       win::ERROR_FILE_NOT_FOUND);

   EXPECT_EQ(key, nullptr);
   EXPECT_FALSE(testbed::KeyExists("SOFTWARE\\Scribant"));
}

TEST_F(MachineTest, CreateMakesEveryMissingKeyAndTellsWhetherItWasNew) {
   // One name, "Scribant Print Port Monitor For Corvane", runs across two literals that the
   // compiler joins. Only backslashes part keys, so the blanks and the colon belong to the names.
   const char path[] =
       "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Scribant Print Port Monitor For "
       "Corvane\\Ports\\SBGX:";
   testbed::CreateKey("SYSTEM\\CurrentControlSet");
   HKEY key = nullptr;
   win::DWORD disposition = 0;
   Answers answers(__FILE__, __LINE__);

   ASSERT_EQ(
       win::RegCreateKeyExA(win::LocalMachine(), path, 0, nullptr, win::REG_OPTION_NON_VOLATILE,
                            win::KEY_WRITE | win::KEY_WOW64_64KEY, nullptr, &key, &disposition),
       win::ERROR_SUCCESS);
   EXPECT_EQ(disposition, win::REG_CREATED_NEW_KEY);
   EXPECT_TRUE(testbed::KeyExists(path));
   // Just the last key of the path is open; the parents made on the way leave no handle behind.
   ExpectHandles(answers, {std::string("key HKLM\\") + path});
   win::RegCloseKey(key);

   // Asks in lower case for a parent that the call above needed. It must be reported as already
   // there, and the handle carries the spelling the key was created with, not the one asked for.
   ASSERT_EQ(
       win::RegCreateKeyExA(win::LocalMachine(), "system\\currentcontrolset\\control", 0, nullptr,
                            0, win::KEY_WRITE | win::KEY_WOW64_64KEY, nullptr, &key, &disposition),
       win::ERROR_SUCCESS);
   EXPECT_EQ(disposition, win::REG_OPENED_EXISTING_KEY);
   ExpectHandles(answers, {"key HKLM\\SYSTEM\\CurrentControlSet\\Control"});
   win::RegCloseKey(key);
}

TEST_F(MachineTest, SubKeysOfAnOpenKey) {
   testbed::CreateKey("SOFTWARE\\Scribant");
   // KEY_READ does not hold KEY_CREATE_SUB_KEY, which the create further down depends on being
   // refused.
   HKEY software = Open("SOFTWARE", win::KEY_READ);
   HKEY key = nullptr;
   win::DWORD disposition = 0;
   Answers answers(__FILE__, __LINE__);

   EXPECT_EQ(
       win::RegOpenKeyExA(software, "scribant", 0, win::KEY_READ | win::KEY_WOW64_64KEY, &key), 0);
   ExpectHandles(answers, {"key HKLM\\SOFTWARE", "key HKLM\\SOFTWARE\\Scribant"});
   win::RegCloseKey(key);
   /* Creating below a key needs KEY_CREATE_SUB_KEY on it; opening does not. */
   {
      // Has an Answers of its own so that the difference under Wine covers these two checks and
      // not the rest of the test.
      Answers below(__FILE__, __LINE__,
                    Differs("Wine 8 creates below a key opened to read", "the answer",
                            "SOFTWARE\\New exists"));
      win::LONG rc =
          win::RegCreateKeyExA(software, "New", 0, nullptr, 0,
                               win::KEY_WRITE | win::KEY_WOW64_64KEY, nullptr, &key, &disposition);
      below.Equal("the answer", rc, win::ERROR_ACCESS_DENIED);
      below.Equal("SOFTWARE\\New exists", testbed::KeyExists("SOFTWARE\\New"), false);
      // Where the create does succeed, its handle has to be closed before key is used again below.
      if (rc == win::ERROR_SUCCESS) {
         win::RegCloseKey(key);
      }
   }
   // The same call on the same read-only parent succeeds when the subkey exists, since nothing has
   // to be created then.
   EXPECT_EQ(
       win::RegCreateKeyExA(software, "Scribant", 0, nullptr, 0,
                            win::KEY_WRITE | win::KEY_WOW64_64KEY, nullptr, &key, &disposition),
       0);
   win::RegCloseKey(key);
   win::RegCloseKey(software);
}

struct PathCase {
   int line;
   const char *path;
   win::LONG rc;
   OnWindows on;
};

// A separator at the end or a doubled one is passed over, one at the start is refused as a bad
// path, and a slash is an ordinary character of a name, so "SOFTWARE/Scribant" asks for a single
// key that is not there.
TEST_F(MachineTest, PathNames) {
   testbed::CreateKey(kKey);
   const PathCase cases[] = {
       {__LINE__, "SOFTWARE\\Scribant\\", win::ERROR_SUCCESS},
       {__LINE__, "\\SOFTWARE\\Scribant", codes::ERROR_BAD_PATHNAME},
       /* Windows' answer: the registry's parser passes over a repeated separator. */
       {__LINE__, "SOFTWARE\\\\Scribant", win::ERROR_SUCCESS},
       {__LINE__, "SOFTWARE/Scribant", win::ERROR_FILE_NOT_FOUND},
   };
   for (const PathCase &c : cases) {
      HKEY key = nullptr;
      win::LONG rc = win::RegOpenKeyExA(win::LocalMachine(), c.path, 0,
                                        win::KEY_READ | win::KEY_WOW64_64KEY, &key);
      // A new Answers for each row, because every row has its own line and its own differences.
      Answers(__FILE__, c.line, c.on).Equal("the answer", rc, c.rc);
      if (key != nullptr) {
         win::RegCloseKey(key);
      }
   }
}

/* --- The WOW64 view ----------------------------------------------------------------------- */

struct ViewCase {
   int line;
   const char *name;
   std::optional<bool> wow64; /* none: no IsWow64Process */
   // Added to KEY_WRITE as they stand; 0 asks for the view the process has by default.
   win::REGSAM viewBits;
   const char *path;
   const char *opened; /* the handle's key */
   OnWindows on;
};

void PrintTo(const ViewCase &c, std::ostream *os) {
   *os << c.name;
}

class ViewTest : public MachineTest, public ::testing::WithParamInterface<ViewCase> {};

TEST_P(ViewTest, CreateLandsInTheView) {
   const ViewCase &c = GetParam();
   SKIP_WHERE_CANNOT(c.on);
   // The answer is false where the process cannot be made what the row needs; the row is then
   // skipped before anything is planted.
   if (!testbed::SetWow64(c.wow64)) {
      GTEST_SKIP() << "a real process is WOW64 by its build: the other build plays this row";
   }
   testbed::CreateKey("SOFTWARE");
   HKEY key = nullptr;

   // Called directly and not through Open, which would add KEY_WOW64_64KEY and so undo what the
   // rows are about.
   win::LONG rc = win::RegCreateKeyExA(win::LocalMachine(), c.path, 0, nullptr, 0,
                                       win::KEY_WRITE | c.viewBits, nullptr, &key, nullptr);

   Answers answers(__FILE__, c.line, c.on);
   answers.Equal("the answer", rc, win::ERROR_SUCCESS);
   ExpectHandles(answers, {std::string("key ") + c.opened});
   // Cuts off the five characters of "HKLM\", since the testbed's paths start below it:
   // "HKLM\SOFTWARE\Scribant" is looked up as "SOFTWARE\Scribant". This checks where the key
   // really landed, even on machines that count no handles.
   answers.True(c.opened, testbed::KeyExists(std::string(c.opened).substr(5)));
   if (rc == win::ERROR_SUCCESS) {
      win::RegCloseKey(key);
   }
}

// A WOW64 process that asks for no view lands below SOFTWARE\WOW6432Node, in whatever case
// SOFTWARE is written, while SYSTEM is shared by both views. A path that already names WOW6432Node
// is not redirected a second time. A native process gets there only by asking for the 32-bit view.
INSTANTIATE_TEST_SUITE_P(
    Views, ViewTest,
    ::testing::Values(ViewCase{__LINE__, "Wow64Redirected", true, 0, "SOFTWARE\\Scribant",
                               "HKLM\\SOFTWARE\\WOW6432Node\\Scribant"},
                      ViewCase{__LINE__, "Wow64CaseIgnored", true, 0, "software\\Scribant",
                               "HKLM\\SOFTWARE\\WOW6432Node\\Scribant"},
                      ViewCase{__LINE__, "Wow64AskingFor64", true, win::KEY_WOW64_64KEY,
                               "SOFTWARE\\Scribant", "HKLM\\SOFTWARE\\Scribant"},
                      ViewCase{__LINE__, "Wow64SystemIsShared", true, 0, "SYSTEM\\Scribant",
                               "HKLM\\SYSTEM\\Scribant"},
                      ViewCase{__LINE__, "Wow64NodeNamedItself", true, 0,
                               "SOFTWARE\\WOW6432Node\\Scribant",
                               "HKLM\\SOFTWARE\\WOW6432Node\\Scribant"},
                      ViewCase{__LINE__, "NativeUnchanged", false, 0, "SOFTWARE\\Scribant",
                               "HKLM\\SOFTWARE\\Scribant"},
                      ViewCase{__LINE__, "NativeAskingFor64", false, win::KEY_WOW64_64KEY,
                               "SOFTWARE\\Scribant", "HKLM\\SOFTWARE\\Scribant"},
                      ViewCase{__LINE__, "NativeAskingFor32", false, win::KEY_WOW64_32KEY,
                               "SOFTWARE\\Scribant", "HKLM\\SOFTWARE\\WOW6432Node\\Scribant"},
                      ViewCase{__LINE__, "NoWow64BitsIgnored", std::nullopt, win::KEY_WOW64_32KEY,
                               "SOFTWARE\\Scribant", "HKLM\\SOFTWARE\\Scribant",
                               Cannot("only a system older than WOW64 lacks IsWow64Process")}),
    [](const ::testing::TestParamInfo<ViewCase> &info) { return std::string(info.param.name); });

// The value is planted in the 64-bit view. A plain open looks in the 32-bit one and does not find
// the key; the same open with KEY_WOW64_64KEY does.
TEST_F(MachineTest, Wow64OpenSeesOnlyItsView) {
   if (!testbed::SetWow64(true)) {
      GTEST_SKIP() << "a real process is WOW64 by its build: the 32-bit build plays this case";
   }
   testbed::SetValue("SOFTWARE\\Scribant", "Lang", testbed::Text("ENU"));
   HKEY key = nullptr;

   EXPECT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant", 0, win::KEY_READ, &key),
             win::ERROR_FILE_NOT_FOUND);
   ASSERT_EQ(win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant", 0,
                                win::KEY_READ | win::KEY_WOW64_64KEY, &key),
             win::ERROR_SUCCESS);
   win::RegCloseKey(key);
   // The two view bits contradict each other, so Windows refuses the call although the key exists
   // in one of the views.
   win::LONG both =
       win::RegOpenKeyExA(win::LocalMachine(), "SOFTWARE\\Scribant", 0,
                          win::KEY_READ | win::KEY_WOW64_64KEY | win::KEY_WOW64_32KEY, &key);
   Answers(__FILE__, __LINE__, Differs("Wine 8 takes both view bits at once", "both views"))
       .Equal("both views", both, win::ERROR_INVALID_PARAMETER);
   // Closes the handle only where the system took both bits and opened the key.
   if (both == win::ERROR_SUCCESS) {
      win::RegCloseKey(key);
   }
}

}  // namespace

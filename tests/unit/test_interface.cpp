// SPDX-License-Identifier: MIT
// MapSystemError, the result codes' table and the version text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "VakorDLL.h"
#include "core_fixture.hpp"
#include "interface/errors.hpp"
#include "interface/result_codes.hpp"

namespace vakor::fake {
namespace {

// One row pairs a platform error number with the result MapSystemError must give for it; the row
// for 87 prints as error-87.
struct MappingCase {
    DWORD last_error;
    std::int32_t result;
};
inline std::ostream& operator<<(std::ostream& os, const MappingCase& c) {
    return os << "error-" << c.last_error;
}

class MapSystemErrorTable : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MapSystemErrorTable, TranslatesTheLastError) {
    // MapSystemError takes no argument, so the number is put in place as the last error directly
    // before the call; a platform call in between could replace it.
    sys::SetLastError(GetParam().last_error);
    EXPECT_EQ(MapSystemError(), GetParam().result);
}

// Errors 2 and 5 fold into one result, so a caller cannot tell them apart afterwards.
INSTANTIATE_TEST_SUITE_P(Table, MapSystemErrorTable,
                         ::testing::Values(MappingCase{2, VAKOR_E_PORT_UNAVAILABLE},
                                           MappingCase{5, VAKOR_E_PORT_UNAVAILABLE},
                                           MappingCase{6, VAKOR_E_INVALID_HANDLE},
                                           MappingCase{87, VAKOR_E_INVALID_PARAMETER},
                                           // everything else passes through as a positive number
                                           MappingCase{0, 0}, MappingCase{1, 1}, MappingCase{31, 31},
                                           MappingCase{995, 995}, MappingCase{1167, 1167}));

// Every code of the header, by its macro: the table names it so, and the number beside the
// name in the table is the header's.
#define VAKOR_CODE_CASE(macro)             \
    std::pair<std::int32_t, const char*> { \
        macro, #macro                      \
    }
// Checks the table in both directions. The list is written by hand: a code added to the header but
// not here is noticed once the table has an entry for it, as the second loop then fails. The # in
// the macro keeps the argument's spelling, while its plain use gives the number.
TEST(ResultCodes, NameEveryCodeOfTheHeader) {
    const std::pair<std::int32_t, const char*> codes[] = {
        VAKOR_CODE_CASE(VAKOR_OK),
        VAKOR_CODE_CASE(VAKOR_E_REPLY_CHECK),
        VAKOR_CODE_CASE(VAKOR_E_ARGUMENT),
        VAKOR_CODE_CASE(VAKOR_E_INVALID_HANDLE),
        VAKOR_CODE_CASE(VAKOR_E_TIMEOUT),
        VAKOR_CODE_CASE(VAKOR_E_SEND),
        VAKOR_CODE_CASE(VAKOR_E_NO_REPLY),
        VAKOR_CODE_CASE(VAKOR_E_PORT_UNAVAILABLE),
        VAKOR_CODE_CASE(VAKOR_E_PURGE_RX),
        VAKOR_CODE_CASE(VAKOR_E_PURGE_TX),
        VAKOR_CODE_CASE(VAKOR_E_INVALID_PARAMETER),
        VAKOR_CODE_CASE(VAKOR_E_PARAMETER),
        VAKOR_CODE_CASE(VAKOR_E_SETTINGS),
        VAKOR_CODE_CASE(VAKOR_E_PORT_NAME),
        VAKOR_CODE_CASE(VAKOR_E_REPLY_LENGTH),
        VAKOR_CODE_CASE(VAKOR_E_TRANSFER),
    };
    for (const auto& [code, name] : codes) {
        const char* found = result_code_name(code);
        ASSERT_NE(found, nullptr) << name;
        EXPECT_STREQ(found, name);
    }
    // The way back: an entry whose number is not in the list fails. The name lookup goes by number
    // alone, so entries that share a number must also share a name.
    for (const ResultCode& entry : kResultCodes) {
        const bool in_header = std::any_of(std::begin(codes), std::end(codes),
                                           [&](const auto& c) { return c.first == entry.code; });
        EXPECT_TRUE(in_header) << entry.name << " " << entry.code;
        EXPECT_STREQ(result_code_name(entry.code), entry.name) << entry.code;
    }
}
#undef VAKOR_CODE_CASE

struct MeaningCase {
    std::int32_t code;
    Operation operation;
    const char* name;     // null: no entry
    const char* meaning;  // a part of the meaning
};
inline std::ostream& operator<<(std::ostream& os, const MeaningCase& c) {
    // The sign is spelled out, so -1100 prints as code_minus1100 followed by _op and the
    // operation's number.
    return os << "code" << (c.code < 0 ? "_minus" : "_") << (c.code < 0 ? -c.code : c.code) << "_op"
              << static_cast<int>(c.operation);
}

class ResultCodeMeanings : public ::testing::TestWithParam<MeaningCase> {};

// Looks an entry up by code and operation together. Rows with a null name expect no entry and
// return early, as strstr below must not get their null meaning. The meaning is matched in part,
// so the rest of its wording may change.
TEST_P(ResultCodeMeanings, DependOnTheOperationWhereTheyDiffer) {
    const MeaningCase& c = GetParam();
    const ResultCode* entry = find_result_code(c.code, c.operation);
    if (c.name == nullptr) {
        EXPECT_EQ(entry, nullptr);
        return;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, c.name);
    EXPECT_NE(std::strstr(entry->meaning, c.meaning), nullptr) << entry->meaning;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResultCodeMeanings,
    ::testing::Values(MeaningCase{-1100, Operation::PassThrough, "VAKOR_E_TRANSFER", "nonzero status"},
                      MeaningCase{-1100, Operation::Transmit, "VAKOR_E_TRANSFER", "could not be set up"},
                      MeaningCase{-1051, Operation::Transmit, "VAKOR_E_SETTINGS", "0xFFFFFFFF"},
                      MeaningCase{-1051, Operation::Set, "VAKOR_E_SETTINGS", "refused"},
                      MeaningCase{-1030, Operation::Transmit, "VAKOR_E_TIMEOUT", "write"},
                      MeaningCase{-1030, Operation::Receive, "VAKOR_E_TIMEOUT", "receive timeout"},
                      MeaningCase{-1036, Operation::Open, "VAKOR_E_INVALID_PARAMETER", "line settings"},
                      MeaningCase{1167, Operation::Receive, "ERROR_DEVICE_NOT_CONNECTED", "went away"},
                      MeaningCase{31, Operation::Any, "ERROR_GEN_FAILURE", "failed"},
                      // what a receive passes on from the platform, a count's size or not
                      MeaningCase{6, Operation::Receive, "ERROR_INVALID_HANDLE", "not open"},
                      MeaningCase{2, Operation::Receive, "ERROR_FILE_NOT_FOUND", "not there"},
                      MeaningCase{87, Operation::Receive, "ERROR_INVALID_PARAMETER", "parameter"},
                      MeaningCase{1460, Operation::Receive, "ERROR_TIMEOUT", "server"},
                      MeaningCase{1617, Operation::Receive, "ERROR_DEVICE_REMOVED", "removed"},
                      // numbers neither table holds
                      MeaningCase{-1, Operation::Any, nullptr, nullptr},
                      MeaningCase{-1101, Operation::Any, nullptr, nullptr},
                      MeaningCase{1234, Operation::Any, nullptr, nullptr}));

// The buffer is larger than the text and filled with '#', so a write past the NUL shows in bytes
// 15 to 31. A caller's buffer needs 15 bytes.
TEST(Version, WritesExactlyFifteenBytes) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    Vakor_GetDllVersion(buffer);
    EXPECT_EQ(0, std::memcmp(buffer, "VakorDll 1.0.0", 15));  // 14 characters and the NUL
    for (std::size_t i = 15; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
}

using VersionTest = CoreTest;

// Runs on the fixture to see the fake's list of calls. googletest does not let TEST and TEST_F
// share a suite, so this test cannot sit in Version above.
TEST_F(VersionTest, MissingBufferTouchesNothing) {
    Vakor_GetDllVersion(nullptr);
    EXPECT_TRUE(fake().calls().empty());
}

}  // namespace
}  // namespace vakor::fake

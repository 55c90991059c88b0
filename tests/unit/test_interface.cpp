// MapSystemError and the version text.
#include <gtest/gtest.h>

#include <cstring>

#include "VakorDLL.h"
#include "core_fixture.hpp"
#include "interface/errors.hpp"

namespace vakor::fake {
namespace {

struct MappingCase {
    DWORD last_error;
    std::int32_t result;
};
inline std::ostream& operator<<(std::ostream& os, const MappingCase& c) {
    return os << "error-" << c.last_error;
}

class MapSystemErrorTable : public ::testing::TestWithParam<MappingCase> {};

TEST_P(MapSystemErrorTable, TranslatesTheLastError) {
    sys::SetLastError(GetParam().last_error);
    EXPECT_EQ(MapSystemError(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Table, MapSystemErrorTable,
                         ::testing::Values(MappingCase{2, VAKOR_E_PORT_UNAVAILABLE},
                                           MappingCase{5, VAKOR_E_PORT_UNAVAILABLE},
                                           MappingCase{6, VAKOR_E_INVALID_HANDLE},
                                           MappingCase{87, VAKOR_E_INVALID_PARAMETER},
                                           // everything else passes through as a positive number
                                           MappingCase{0, 0}, MappingCase{1, 1}, MappingCase{31, 31},
                                           MappingCase{995, 995}, MappingCase{1167, 1167}));

TEST(Version, WritesExactlyFifteenBytes) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    Vakor_GetDllVersion(buffer);
    EXPECT_EQ(0, std::memcmp(buffer, "VakorDll 1.0.0", 15));  // 14 characters and the NUL
    for (std::size_t i = 15; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << "byte " << i;
}

using VersionTest = CoreTest;

TEST_F(VersionTest, MissingBufferTouchesNothing) {
    Vakor_GetDllVersion(nullptr);
    EXPECT_TRUE(fake().calls().empty());
}

}  // namespace
}  // namespace vakor::fake

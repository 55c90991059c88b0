// SPDX-License-Identifier: MIT
// Where the port mapping is read from on Linux: VAKOR_PORTS, else VakorDLL.ports beside the
// library, else the system's file. This program has a directory of its own (the file beside
// it is the one "beside the library": the reader is linked into it) and is built with the
// system file's path in its build tree, so that it never reads the host's /etc; its one test
// runs the table in order, alone in that directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/mapped/mapping.hpp"

namespace {

namespace fs = std::filesystem;
using vakor::mapped::Lookup;
using vakor::mapped::Mapping;

// What one place holds: nothing, a file that maps COM5 to the host named after the place,
// or something there that cannot be read as a file (a directory: root cannot read it either).
enum class Place { None, File, Unreadable };

struct OrderCase {
    const char* what;
    const char* variable;  // nullptr: unset; "": empty; "named": the named file; "missing"
    Place beside;
    Place system;
    Lookup lookup;
    const char* host;  // whose file was read, for Mapped
};

void put(const fs::path& path, Place place, const char* host) {
    fs::remove_all(path);
    if (place == Place::File) {
        std::ofstream(path, std::ios::binary) << "# " << host << "\nCOM5 rfc2217://" << host << ":4001\n";
    } else if (place == Place::Unreadable) {
        fs::create_directory(path);
    }
}

TEST(MappingOrder, TheVariableThenTheFileBesideTheLibraryThenTheSystemFile) {
    const OrderCase cases[] = {
        {"nothing anywhere", nullptr, Place::None, Place::None, Lookup::NotMapped, ""},
        {"the system file alone", nullptr, Place::None, Place::File, Lookup::Mapped, "system"},
        {"an empty variable is unset", "", Place::None, Place::File, Lookup::Mapped, "system"},
        {"the file beside wins over the system's", nullptr, Place::File, Place::File, Lookup::Mapped, "beside"},
        {"the file beside alone", nullptr, Place::File, Place::None, Lookup::Mapped, "beside"},
        {"the variable wins over both", "named", Place::File, Place::File, Lookup::Mapped, "named"},
        {"a variable naming a missing file never falls back", "missing", Place::File, Place::File,
         Lookup::Unreadable, ""},
        {"an unreadable file beside never falls back", nullptr, Place::Unreadable, Place::File,
         Lookup::Unreadable, ""},
        {"an unreadable system file fails every open", nullptr, Place::None, Place::Unreadable,
         Lookup::Unreadable, ""},
        {"a file beside is read before an unreadable system file", nullptr, Place::File, Place::Unreadable,
         Lookup::Mapped, "beside"},
        {"the variable is read before an unreadable system file", "named", Place::None, Place::Unreadable,
         Lookup::Mapped, "named"},
    };
    const fs::path system(VAKOR_SYSTEM_PORTS_FILE);
    const fs::path beside = fs::canonical("/proc/self/exe").parent_path() / "VakorDLL.ports";
    const fs::path named = system.parent_path() / "named.ports";
    fs::create_directories(system.parent_path());
    put(named, Place::File, "named");
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.what);
        put(beside, c.beside, "beside");
        put(system, c.system, "system");
        if (c.variable == nullptr) {
            unsetenv("VAKOR_PORTS");
        } else {
            const std::string value = std::string(c.variable) == "named"     ? named.string()
                                      : std::string(c.variable) == "missing" ? (named.string() + ".missing")
                                                                             : std::string();
            setenv("VAKOR_PORTS", value.c_str(), 1);
        }
        Mapping mapping;
        EXPECT_EQ(vakor::mapped::find_mapping("COM5", &mapping), c.lookup);
        if (c.lookup == Lookup::Mapped) {
            EXPECT_STREQ(mapping.host, c.host);
        }
    }
    unsetenv("VAKOR_PORTS");
    put(beside, Place::None, "");
    put(system, Place::None, "");
    fs::remove(named);
}

}  // namespace

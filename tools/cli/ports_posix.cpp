// SPDX-License-Identifier: MIT
// The port list on Linux: serial devices from sysfs, the names from VAKOR_COM_DIR (or the
// COMn defaults), the stable names udev makes in /dev/serial, and what scan must not touch:
// the console, ports other processes hold (/proc/*/fd), have locked (/proc/locks) or have
// claimed with a UUCP lock file. Nothing here opens a port: sysfs attributes, stat() and
// readlink() only.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "ports.hpp"

namespace vakor::cli {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, without its newline; empty when it cannot be read.
std::string read_attribute(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    return line.substr(std::min(line.size(), line.find_first_not_of(' ')));
}

std::string link_name(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.filename().string();
}

// A path with its links resolved as far as they lead (the rest kept as written).
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : p;
}

std::string number_text(dev_t device) {
    return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// Unix98 pseudo-terminal slaves have the majors 136 to 143.
bool is_pty_slave(dev_t device) {
    return major(device) >= 136 && major(device) <= 143;
}

struct Listing {
    const PortQuery& query;
    std::vector<PortEntry> entries;

    PortEntry* by_path(const std::string& path) {
        for (PortEntry& e : entries)
            if (e.path == path) return &e;
        return nullptr;
    }
    PortEntry* by_number(const std::string& number) {
        for (PortEntry& e : entries)
            if (!number.empty() && e.device_number == number) return &e;
        return nullptr;
    }
};

// The device of a tty as its driver sees it: above the serial-base port and controller
// devices that newer kernels put between a UART and its pnp, pci or platform device.
fs::path port_device(const fs::path& tty_dir) {
    fs::path device = resolved(tty_dir / "device");
    for (int i = 0; i < 4 && link_name(device / "subsystem") == "serial-base"; ++i)
        device = device.parent_path();
    return device;
}

// Source: every tty in sysfs that has a device behind it (the virtual consoles, ptmx and
// the like have none).
void add_sysfs_devices(Listing& listing) {
    const fs::path classes = fs::path(listing.query.sysfs) / "class/tty";
    std::error_code ec;
    for (const fs::directory_entry& item : fs::directory_iterator(classes, ec)) {
        const fs::path dir = item.path();
        if (!fs::exists(dir / "device", ec)) continue;
        const std::string name = dir.filename().string();
        PortEntry e;
        e.path = (fs::path(listing.query.dev) / name).string();
        e.device_number = read_attribute(dir / "dev");
        const fs::path device = port_device(dir);
        e.driver = link_name(device / "driver");
        e.bus = link_name(device / "subsystem");
        fs::path interface;
        if (e.bus == "usb-serial") {
            interface = device.parent_path();
            if (const std::string latency = read_attribute(device / "latency_timer"); !latency.empty())
                e.latency_timer_ms = static_cast<unsigned>(std::strtoul(latency.c_str(), nullptr, 10));
        } else if (e.bus == "usb") {
            interface = device;  // cdc_acm and the like drive the USB interface itself
        }
        if (!interface.empty()) {
            const fs::path usb = interface.parent_path();
            e.usb = UsbDetails{
                read_attribute(usb / "idVendor"),     read_attribute(usb / "idProduct"),
                read_attribute(usb / "manufacturer"), read_attribute(usb / "product"),
                read_attribute(usb / "serial"),       read_attribute(interface / "bInterfaceNumber")};
        }
        // The serial8250 platform device registers its slots whether or not a UART is
        // there; the port type is 0 (unknown) where none answered the probe. A pnp or pci
        // parent, or a type, means a real port.
        const std::string type = read_attribute(dir / "type");
        e.placeholder = e.bus == "platform" && e.driver == "serial8250" && (type.empty() || type == "0");
        listing.entries.push_back(std::move(e));
    }
}

// Source: the stable names udev makes for USB adapters.
void add_stable_names(Listing& listing) {
    for (const char* kind : {"by-id", "by-path"}) {
        const fs::path dir = fs::path(listing.query.dev) / "serial" / kind;
        std::error_code ec;
        for (const fs::directory_entry& item : fs::directory_iterator(dir, ec)) {
            PortEntry* e = listing.by_path(resolved(item.path()).string());
            if (e == nullptr) continue;
            (std::string(kind) == "by-id" ? e->by_id : e->by_path) = item.path().string();
        }
    }
    // by-id is the name to use while the adapter has a serial number; adapters without one
    // collide there (udev keeps one link for all of them), so for those by-path it is.
    for (PortEntry& e : listing.entries) {
        const bool by_id_holds = !e.by_id.empty() && (!e.usb || !e.usb->serial.empty());
        if (by_id_holds) {
            e.by_path.clear();
        } else if (!e.by_path.empty()) {
            e.by_id.clear();
        }
    }
}

// Source: the names the library opens. With a directory of links, each COMn entry in it,
// whatever it leads to; without one, COMn for /dev/ttyS<n-1>.
void add_com_names(Listing& listing) {
    if (!listing.query.com_dir) {
        for (PortEntry& e : listing.entries) {
            const std::string base = fs::path(e.path).filename().string();
            if (base.rfind("ttyS", 0) != 0 || base.size() < 5) continue;
            const std::string digits = base.substr(4);
            if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 3) continue;
            const unsigned long n = std::strtoul(digits.c_str(), nullptr, 10) + 1;
            if (n <= 256) e.names.push_back("COM" + std::to_string(n));
        }
        return;
    }
    std::error_code ec;
    for (const fs::directory_entry& item : fs::directory_iterator(*listing.query.com_dir, ec)) {
        const std::string name = item.path().filename().string();
        if (com_number(name) == 0) continue;
        const fs::path target = resolved(item.path());
        struct stat info {};
        PortEntry* e = nullptr;
        if (::stat(item.path().c_str(), &info) == 0) {
            e = listing.by_path(target.string());
            if (e == nullptr && S_ISCHR(info.st_mode)) e = listing.by_number(number_text(info.st_rdev));
        }
        if (e == nullptr) {
            PortEntry other;
            other.path = target.string();
            if (::stat(item.path().c_str(), &info) != 0) {
                // Where the dangling link points, as it says.
                other.kind = PortKind::Missing;
                const fs::path points_to = fs::read_symlink(item.path(), ec);
                if (!ec) other.path = (item.path().parent_path() / points_to).lexically_normal().string();
            } else if (S_ISCHR(info.st_mode) && is_pty_slave(info.st_rdev)) {
                other.kind = PortKind::PseudoTerminal;
                other.device_number = number_text(info.st_rdev);
            } else {
                other.kind = PortKind::Other;
                if (S_ISCHR(info.st_mode)) other.device_number = number_text(info.st_rdev);
            }
            listing.entries.push_back(std::move(other));
            e = &listing.entries.back();
        }
        e->names.push_back(name);
    }
}

// The consoles the kernel writes to (/sys/class/tty/console/active: "tty0 ttyS0"), by
// name and by device number, so that a link to one under another name is caught too.
void mark_consoles(Listing& listing) {
    std::istringstream active(read_attribute(fs::path(listing.query.sysfs) / "class/tty/console/active"));
    std::string name;
    while (active >> name) {
        const std::string number = read_attribute(fs::path(listing.query.sysfs) / "class/tty" / name / "dev");
        const std::string path = (fs::path(listing.query.dev) / name).string();
        for (PortEntry& e : listing.entries)
            if (e.path == path || (!number.empty() && e.device_number == number)) e.console = true;
    }
}

// For each serial device that no name opens, the link that would make one: to its stable
// name where it has one, under the first free COM number.
void add_link_hints(Listing& listing) {
    std::set<unsigned> taken;
    for (const PortEntry& e : listing.entries)
        for (const std::string& name : e.names) taken.insert(com_number(name));
    const std::string dir = listing.query.com_dir ? *listing.query.com_dir : "~/vakor-ports";
    unsigned next = 1;
    for (PortEntry& e : listing.entries) {
        if (e.kind != PortKind::Serial || !e.names.empty() || e.placeholder || e.console) continue;
        while (taken.count(next) != 0) ++next;
        if (next > 256) break;
        const std::string& target = !e.by_id.empty() ? e.by_id : !e.by_path.empty() ? e.by_path : e.path;
        e.link_hint = "ln -s " + target + " " + dir + "/COM" + std::to_string(next);
        if (!listing.query.com_dir) e.link_hint += " (and export VAKOR_COM_DIR=" + dir + ")";
        taken.insert(next);
    }
}

// --- who holds a device

struct Identity {
    dev_t device = 0;  // st_rdev of the character device
    dev_t file_system = 0;
    ino_t inode = 0;
};

// The process's name, for the message.
std::string command_of(const std::string& pid) {
    return read_attribute("/proc/" + pid + "/comm");
}

// The index of the pseudo-terminal whose master this descriptor is (fdinfo's tty-index),
// or -1.
long master_index(const std::string& fdinfo) {
    std::ifstream in(fdinfo);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("tty-index:", 0) == 0) return std::strtol(line.c_str() + 10, nullptr, 10);
    }
    return -1;
}

// A process other than this one with the device open. A process that holds the master of
// a pseudo-terminal is its far end (the device, vakor-sim say): its hold on the slave is
// not a user's.
std::optional<std::string> holder(const Identity& id) {
    const long pty_index =
        is_pty_slave(id.device) ? static_cast<long>((major(id.device) - 136) * 256 + minor(id.device)) : -1;
    const std::string self = std::to_string(::getpid());
    std::error_code ec;
    for (const fs::directory_entry& proc : fs::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
        bool holds = false;
        bool far_end = false;
        std::error_code fd_ec;
        for (const fs::directory_entry& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
            struct stat info {};
            if (::stat(fd.path().c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) continue;
            if (info.st_rdev == id.device) holds = true;
            if (pty_index >= 0 &&
                master_index((proc.path() / "fdinfo" / fd.path().filename()).string()) == pty_index)
                far_end = true;
        }
        if (holds && !far_end) return "process " + pid + " (" + command_of(pid) + ") holds it open";
    }
    return std::nullopt;
}

// /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF", the device as hex
// major:minor of the file system and the inode in decimal.
std::optional<std::string> lock_holder(const Identity& id) {
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        fields >> number >> kind >> mode >> access;
        if (access == "->") fields >> access;  // a waiting lock
        fields >> pid >> where;
        unsigned fs_major = 0, fs_minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%lu", &fs_major, &fs_minor, &inode) != 3) continue;
        if (makedev(fs_major, fs_minor) == id.file_system && inode == id.inode)
            return "process " + pid + " has locked it (" + kind + " in /proc/locks)";
    }
    return std::nullopt;
}

}  // namespace

std::vector<PortEntry> list_ports(const PortQuery& query) {
    Listing listing{query, {}};
    // The sources, in order: devices first, so that names can find the device they open.
    const std::vector<std::function<void(Listing&)>> sources = {add_sysfs_devices, add_stable_names,
                                                                add_com_names};
    for (const auto& source : sources) source(listing);
    mark_consoles(listing);
    std::vector<PortEntry>& entries = listing.entries;
    if (!query.all)
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const PortEntry& e) {
                                         // A link in VAKOR_COM_DIR that leads to a slot keeps it.
                                         return e.placeholder && (e.names.empty() || !query.com_dir);
                                     }),
                      entries.end());
    for (PortEntry& e : entries)
        std::sort(e.names.begin(), e.names.end(),
                  [](const std::string& a, const std::string& b) { return com_number(a) < com_number(b); });
    std::sort(entries.begin(), entries.end(), [](const PortEntry& a, const PortEntry& b) {
        if (a.names.empty() != b.names.empty()) return !a.names.empty();
        if (!a.names.empty()) return com_number(a.names[0]) < com_number(b.names[0]);
        return a.path < b.path;
    });
    add_link_hints(listing);
    return entries;
}

std::optional<std::string> scan_refusal(const PortEntry& entry, const PortQuery& query) {
    if (entry.console) return "it is the system console";
    if (entry.kind == PortKind::Missing) return "nothing is at " + entry.path;
    if (entry.kind == PortKind::Other) return entry.path + " is no serial device";
    if (entry.placeholder) return "it is a placeholder slot with no UART behind it";
    const std::string base = fs::path(entry.path).filename().string();
    for (const std::string& dir : query.lock_dirs) {
        const fs::path lock = fs::path(dir) / ("LCK.." + base);
        std::error_code ec;
        if (fs::exists(lock, ec))
            return "the lock file " + lock.string() + " names it (pid " + read_attribute(lock) + ")";
    }
    struct stat info {};
    if (::stat(entry.path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) return entry.path + " is no device";
    const Identity id{info.st_rdev, info.st_dev, info.st_ino};
    if (auto reason = holder(id)) return reason;
    return lock_holder(id);
}

std::string scan_blind_spot() {
    if (::geteuid() == 0) return "";
    return "not running as root: ports that other users' processes hold cannot be seen (the library's "
           "exclusive open still refuses a port another program holds exclusively)";
}

std::string serial_target_device(const std::string& target, bool* present, std::string* driver) {
    struct stat info {};
    *present = ::stat(target.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
    if (!*present) return "";
    if (is_pty_slave(info.st_rdev)) {
        *driver = "pseudo-terminal";
    } else {
        *driver = link_name(fs::path("/sys/dev/char") / number_text(info.st_rdev) / "device/driver");
    }
    return resolved(target).string();
}

}  // namespace vakor::cli

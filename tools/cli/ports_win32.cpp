// SPDX-License-Identifier: MIT
// The port list on Windows: the ports present, from HKLM\HARDWARE\DEVICEMAP\SERIALCOMM
// (device name -> COM name), then what SetupAPI knows of each (friendly name, hardware id,
// driver service, maker). Nothing here opens a port.
#include <windows.h>
// SetupAPI's declarations need <windows.h> before them.
#include <setupapi.h>

#include <algorithm>
#include <functional>

#include "ports.hpp"

namespace vakor::cli {
namespace {

// The setup class of serial and parallel ports ("Ports").
constexpr GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// Source: the ports present, as the serial drivers registered them.
void add_registered_ports(std::vector<PortEntry>& entries) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS)
        return;
    for (DWORD index = 0;; ++index) {
        char device[256];
        BYTE data[256];
        DWORD device_size = sizeof device;
        DWORD data_size = sizeof data - 1;
        DWORD type = 0;
        const LONG result = RegEnumValueA(key, index, device, &device_size, nullptr, &type, data, &data_size);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        data[data_size] = 0;
        PortEntry e;
        e.names.push_back(reinterpret_cast<const char*>(data));
        while (!e.names.back().empty() && e.names.back().back() == '\0') e.names.back().pop_back();
        e.path = device;
        entries.push_back(std::move(e));
    }
    RegCloseKey(key);
}

std::string property(HDEVINFO set, SP_DEVINFO_DATA& device, DWORD which) {
    char text[1024] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(set, &device, which, &type, reinterpret_cast<BYTE*>(text),
                                           sizeof text - 2, nullptr))
        return "";
    return text;  // of a REG_MULTI_SZ, the first string
}

// "USB\VID_0403&PID_6001&REV_0600": the ids of a USB adapter.
std::optional<UsbDetails> usb_ids(const std::string& hardware_id) {
    const std::size_t vid = hardware_id.find("VID_");
    const std::size_t pid = hardware_id.find("PID_");
    if (vid == std::string::npos || pid == std::string::npos) return std::nullopt;
    UsbDetails usb;
    usb.vendor_id = hardware_id.substr(vid + 4, 4);
    usb.product_id = hardware_id.substr(pid + 4, 4);
    for (std::string* id : {&usb.vendor_id, &usb.product_id})
        std::transform(id->begin(), id->end(), id->begin(),
                       [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (const std::size_t mi = hardware_id.find("MI_"); mi != std::string::npos)
        usb.interface_number = hardware_id.substr(mi + 3, 2);
    return usb;
}

// Source: SetupAPI's view of the ports class, matched to the entries by the PortName value
// of each device's key.
void add_setup_details(std::vector<PortEntry>& entries) {
    HDEVINFO set = SetupDiGetClassDevsA(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        char name[64] = {};
        DWORD size = sizeof name - 1;
        DWORD type = 0;
        const LONG result =
            RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
        RegCloseKey(key);
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const PortEntry& e) {
            return std::find(e.names.begin(), e.names.end(), std::string(name)) != e.names.end();
        });
        if (entry == entries.end()) continue;
        entry->description = property(set, device, SPDRP_FRIENDLYNAME);
        entry->hardware_id = property(set, device, SPDRP_HARDWAREID);
        entry->driver = property(set, device, SPDRP_SERVICE);
        entry->usb = usb_ids(entry->hardware_id);
        if (entry->usb) entry->usb->manufacturer = property(set, device, SPDRP_MFG);
    }
    SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

std::vector<PortEntry> list_ports(const PortQuery&) {
    std::vector<PortEntry> entries;
    const std::vector<std::function<void(std::vector<PortEntry>&)>> sources = {add_registered_ports,
                                                                               add_setup_details};
    for (const auto& source : sources) source(entries);
    std::sort(entries.begin(), entries.end(), [](const PortEntry& a, const PortEntry& b) {
        return com_number(a.names.front()) < com_number(b.names.front());
    });
    return entries;
}

// Every open on Windows is exclusive, and no console is a COM port: the open itself refuses
// a port in use.
std::optional<std::string> scan_refusal(const PortEntry& entry, const PortQuery&) {
    if (entry.kind != PortKind::Serial) return entry.path + " is no serial device";
    return std::nullopt;
}

std::string scan_blind_spot() {
    return "";
}

std::string serial_target_device(const std::string& target, bool* present, std::string*) {
    *present = false;
    return target;
}

}  // namespace vakor::cli

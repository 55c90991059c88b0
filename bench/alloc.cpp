// SPDX-License-Identifier: MIT
// Heap allocations per call on every path of the eight functions, with the replaced,
// counting allocator of alloc_counter.cpp (operator new and delete, malloc and free and
// their kin), counted on the calling thread only: the device threads allocate as they like.
// Each path is checked to give its expected result, so that the count is of that path.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "VakorDLL.h"
#include "alloc_counter.hpp"
#include "common.hpp"
#include "nettest/ser2net.hpp"

using namespace vakor::bench;
namespace sim = vakor::sim;
using namespace std::chrono_literals;

namespace {

// Measures the heap allocations of the eight library functions, path by path, and returns 1 when a
// call does not give the result its path should give. main builds a list of cases whose lambdas
// share its locals by reference: the port handles, the buffers, the reply length and the simulated
// devices. A case in the main list runs as setup, counted call, then check, with only the call
// between start_counting and stop_counting. The cases run in list order and lean on earlier ones,
// as when a close uses the handle that an open stored. Opens that need the system's resolver are
// kept in a second list with a total of its own.
struct Case {
    const char* function;
    // Not only a label: the main loop compares this text with "line gone before the request" to
    // decide when to call close_hung, so rewording that path here means rewording it there too.
    const char* path;
    std::function<void()> setup;  // not counted
    std::function<std::int32_t()> call;
    // Run after counting has stopped, so what the check does never enters the count.
    std::function<bool(std::int32_t)> expect;
};

// Builds a check for one exact result. The value is copied into the returned lambda, so it is
// fixed when the case list is built and does not follow later changes to main's locals.
std::function<bool(std::int32_t)> equals(std::int32_t v) {
    return [v](std::int32_t r) { return r == v; };
}
// For calls whose exact result is not fixed in advance, such as an open, which returns a handle
// above zero.
std::function<bool(std::int32_t)> positive() {
    return [](std::int32_t r) { return r > 0; };
}

// Wraps raw bytes as a reply in a single chunk with a pause of 0. The bytes go out as given, so a
// caller can pass a deliberately malformed packet.
sim::Reply on_request(Bytes bytes) {
    sim::Reply r;
    r.trigger = sim::Trigger::Packet;
    r.chunks = {sim::Chunk{0, std::move(bytes)}};
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    const int rounds = options.quick ? 1 : 3;
    alloc_counter_warm_up();

    // Declared before the devices, so it is destroyed after them: the directory must outlive the
    // links in it. It also sets VAKOR_COM_DIR, which has to happen before the first open below.
    PortDir dir;
    const std::string d = dir.path();
    auto device = echo_device(d, "COM1");
    // COM2 gets no responder because no case exchanges data with it. It is there to be opened and
    // closed, and to be refused with 9 data bits.
    sim::Device spare(d, "COM2");
    // This port stays open through all the cases. Most of them use its handle, and the "port in
    // use" case relies on COM1 being held here.
    const std::int32_t port = Vakor_OpenSerialPort("COM1", 115200, 0, 0, 8);
    if (port <= 0) {
        std::fprintf(stderr, "bench_alloc: cannot open COM1 (%d)\n", port);
        return 1;
    }
    const std::int32_t bad_handle = 0x7FFFFFF0;
    std::int32_t opened = 0;  // the port "open: success" opened, for "close: success"
    std::int32_t hung = 0;    // a port whose device has gone away
    std::unique_ptr<sim::Device> going;
    // Leaves `hung` as an open handle whose device has gone. The old device is destroyed first
    // because the new one takes the same name COM3, and the port is opened while the device is
    // still up, since the hang-up has to come after a successful open. It overwrites `hung`, so
    // the previous handle must have been closed by then.
    auto hang_up_port = [&] {
        going.reset();
        going = std::make_unique<sim::Device>(d, "COM3");
        hung = Vakor_OpenSerialPort("COM3", 115200, 0, 0, 8);
        going->hang_up();
    };
    // Closes the handle before the device object behind it is destroyed.
    auto close_hung = [&] {
        Vakor_CloseSerialPort(hung);
        going.reset();
    };

    char text[VAKOR_PARA_SIZE];
    char version[VAKOR_VERSION_SIZE];
    std::uint8_t buffer[VAKOR_REPLY_SIZE];
    // Both input and output of a pass-through: it goes in as 4, the number of characters in
    // "0102", and comes back as the reply's length. That is why the calls set it again each time
    // instead of relying on what the last one left.
    std::int32_t length = 4;
    const char* command = "0102";
    // The body is 10 01 02, which make_packet wraps into 8 bytes. The echo carries one byte more,
    // the status after the command code, so the receive cases expect request.size() + 1, that is
    // 9.
    const Bytes request = request_for("0102");
    // Returns a setup step that sets the timeout of `port`. `ms` is captured by value because it
    // is a parameter of the outer lambda and is gone by the time the setup runs. The timeout stays
    // in force for later cases until another setup changes it.
    auto timeout = [&](const char* ms) { return [&, ms] { Vakor_SetSerialPortPara(port, "Timeout", ms); }; };
    auto pass = [&] {
        length = 4;
        return Vakor_PassThroughCmd(port, &length, command, buffer);
    };
    // Returns a setup step that gives the device one prepared reply for the next request, in place
    // of its usual echo. The bytes are copied into the step, so every round can queue them again.
    // The two malformed replies are written out in full because make_packet would give them a
    // correct length and check bytes: one has 08 where its 7 bytes call for 07, the other differs
    // in its last byte.
    auto queue = [&](Bytes reply) { return [&, reply] { device->queue(on_request(reply)); }; };
    auto nothing = [] {};

    // The order matters. The COM2 open stores the handle that the next case closes, and the one
    // after that closes it again to get the invalid-handle result. The 8-byte transmit causes the
    // echo that the following receive takes; its setup waits for the device first, so the reply is
    // already on its way when counting starts. The 20 ms timeout stays until the pass-through
    // success case sets 2500 again. A new case must leave the port without unread bytes and with a
    // timeout that suits its successors.
    std::vector<Case> cases = {
        {"Vakor_GetDllVersion", "version text", nothing,
         [&] {
             // The case reports a fixed 0, so its check passes whatever text was written; only the
             // allocation count is of interest here.
             Vakor_GetDllVersion(version);
             return 0;
         },
         equals(0)},
        {"Vakor_OpenSerialPort", "success", nothing,
         [&] { return opened = Vakor_OpenSerialPort("COM2", 9600, 0, 0, 8); }, positive()},
        {"Vakor_CloseSerialPort", "success", nothing, [&] { return Vakor_CloseSerialPort(opened); },
         equals(0)},
        {"Vakor_CloseSerialPort", "handle already closed", nothing,
         [&] { return Vakor_CloseSerialPort(opened); }, equals(VAKOR_E_INVALID_HANDLE)},
        {"Vakor_CloseSerialPort", "unknown handle", nothing,
         [&] { return Vakor_CloseSerialPort(bad_handle); }, equals(VAKOR_E_INVALID_HANDLE)},
        {"Vakor_OpenSerialPort", "bad name COM0", nothing,
         [] { return Vakor_OpenSerialPort("COM0", 9600, 0, 0, 8); }, equals(VAKOR_E_PORT_NAME)},
        {"Vakor_OpenSerialPort", "name missing", nothing,
         [] { return Vakor_OpenSerialPort(nullptr, 9600, 0, 0, 8); }, equals(VAKOR_E_PORT_NAME)},
        {"Vakor_OpenSerialPort", "no such port", nothing,
         [] { return Vakor_OpenSerialPort("COM99", 9600, 0, 0, 8); }, equals(VAKOR_E_PORT_UNAVAILABLE)},
        {"Vakor_OpenSerialPort", "port in use", nothing,
         [] { return Vakor_OpenSerialPort("COM1", 9600, 0, 0, 8); }, equals(VAKOR_E_PORT_UNAVAILABLE)},
        {"Vakor_OpenSerialPort", "settings refused (9 data bits)", nothing,
         [] { return Vakor_OpenSerialPort("COM2", 9600, 0, 0, 9); }, equals(VAKOR_E_INVALID_PARAMETER)},
        {"Vakor_GetSerialPortPara", "Baud", nothing,
         [&] { return Vakor_GetSerialPortPara(port, "Baud", text); }, equals(0)},
        {"Vakor_GetSerialPortPara", "Frame", nothing,
         [&] { return Vakor_GetSerialPortPara(port, "Frame", text); }, equals(0)},
        {"Vakor_GetSerialPortPara", "Timeout", nothing,
         [&] { return Vakor_GetSerialPortPara(port, "Timeout", text); }, equals(0)},
        {"Vakor_GetSerialPortPara", "unknown name", nothing,
         [&] { return Vakor_GetSerialPortPara(port, "Speed", text); }, equals(VAKOR_E_PARAMETER)},
        {"Vakor_GetSerialPortPara", "name missing", nothing,
         [&] { return Vakor_GetSerialPortPara(port, nullptr, text); }, equals(VAKOR_E_ARGUMENT)},
        {"Vakor_GetSerialPortPara", "unknown handle", nothing,
         [&] { return Vakor_GetSerialPortPara(bad_handle, "Baud", text); }, equals(VAKOR_E_INVALID_HANDLE)},
        {"Vakor_SetSerialPortPara", "Baud", nothing,
         [&] { return Vakor_SetSerialPortPara(port, "Baud", "115200"); }, equals(0)},
        {"Vakor_SetSerialPortPara", "Baud refused (0)", nothing,
         [&] { return Vakor_SetSerialPortPara(port, "Baud", "0"); }, equals(VAKOR_E_SETTINGS)},
        {"Vakor_SetSerialPortPara", "Frame", nothing,
         [&] { return Vakor_SetSerialPortPara(port, "Frame", "8N1"); }, equals(0)},
        {"Vakor_SetSerialPortPara", "Frame malformed", nothing,
         [&] { return Vakor_SetSerialPortPara(port, "Frame", "x"); }, equals(VAKOR_E_PARAMETER)},
        {"Vakor_SetSerialPortPara", "Timeout", nothing,
         [&] { return Vakor_SetSerialPortPara(port, "Timeout", "2500"); }, equals(0)},
        {"Vakor_SetSerialPortPara", "unknown name", nothing,
         [&] { return Vakor_SetSerialPortPara(port, "Speed", "1"); }, equals(VAKOR_E_PARAMETER)},
        {"Vakor_SetSerialPortPara", "value missing", nothing,
         [&] { return Vakor_SetSerialPortPara(port, "Baud", nullptr); }, equals(VAKOR_E_ARGUMENT)},
        {"Vakor_SetSerialPortPara", "unknown handle", nothing,
         [&] { return Vakor_SetSerialPortPara(bad_handle, "Baud", "9600"); }, equals(VAKOR_E_INVALID_HANDLE)},
        {"Vakor_Transmit", "8 bytes", nothing,
         [&] { return Vakor_Transmit(port, request.data(), static_cast<std::uint32_t>(request.size())); },
         equals(static_cast<std::int32_t>(request.size()))},
        {"Vakor_Receive", "the echo of that request", [&] { device->wait_idle(2s); },
         [&] { return Vakor_Receive(port, buffer, sizeof buffer); },
         equals(static_cast<std::int32_t>(request.size() + 1))},
        {"Vakor_Transmit", "count 0", nothing, [&] { return Vakor_Transmit(port, request.data(), 0); },
         equals(0)},
        {"Vakor_Transmit", "data missing", nothing, [&] { return Vakor_Transmit(port, nullptr, 8); },
         equals(VAKOR_E_SEND)},
        {"Vakor_Transmit", "count 0xFFFFFFFF", nothing,
         [&] { return Vakor_Transmit(port, request.data(), 0xFFFFFFFFu); }, equals(VAKOR_E_SETTINGS)},
        {"Vakor_Transmit", "unknown handle", nothing,
         [&] { return Vakor_Transmit(bad_handle, request.data(), 8); }, equals(VAKOR_E_PURGE_TX)},
        {"Vakor_Receive", "buffer missing", nothing, [&] { return Vakor_Receive(port, nullptr, 10); },
         equals(VAKOR_E_PARAMETER)},
        {"Vakor_Receive", "capacity 0", nothing, [&] { return Vakor_Receive(port, buffer, 0); }, equals(0)},
        {"Vakor_Receive", "timeout (20 ms)", timeout("20"),
         [&] { return Vakor_Receive(port, buffer, sizeof buffer); }, equals(VAKOR_E_TIMEOUT)},
        {"Vakor_Receive", "unknown handle", nothing,
         [&] { return Vakor_Receive(bad_handle, buffer, sizeof buffer); }, positive()},
        {"Vakor_Receive", "line gone (1167)", hang_up_port,
         [&] { return Vakor_Receive(hung, buffer, sizeof buffer); }, equals(1167)},
        {"Vakor_CloseSerialPort", "port whose line is gone", nothing,
         [&] { return Vakor_CloseSerialPort(hung); }, equals(0)},
        {"Vakor_PassThroughCmd", "success", timeout("2500"), pass, equals(0)},
        {"Vakor_PassThroughCmd", "device status 5", queue(sim::make_packet({0x10, 0x05})), pass,
         equals(VAKOR_E_TRANSFER)},
        {"Vakor_PassThroughCmd", "length field wrong", queue({0x01, 0x08, 0x00, 0x10, 0x00, 0x16, 0xE9}),
         pass, equals(VAKOR_E_REPLY_LENGTH)},
        {"Vakor_PassThroughCmd", "check bytes wrong", queue({0x01, 0x07, 0x00, 0x10, 0x00, 0x16, 0xE8}), pass,
         equals(VAKOR_E_REPLY_CHECK)},
        {"Vakor_PassThroughCmd", "no reply (20 ms)",
         [&] {
             // Both steps are needed: the empty reply keeps the device from echoing, and the short
             // timeout keeps the wait for it brief. The next case puts the timeout back to 2500.
             Vakor_SetSerialPortPara(port, "Timeout", "20");
             device->queue(sim::Reply{});  // silence for the next request
         },
         pass, equals(VAKOR_E_NO_REPLY)},
        {"Vakor_PassThroughCmd", "length missing", timeout("2500"),
         [&] { return Vakor_PassThroughCmd(port, nullptr, command, buffer); }, equals(VAKOR_E_ARGUMENT)},
        {"Vakor_PassThroughCmd", "length 499", nothing,
         [&] {
             // Set inside the call because `length` is shared; 499 is the one bad argument here,
             // the others being the same as in `pass`.
             length = 499;
             return Vakor_PassThroughCmd(port, &length, command, buffer);
         },
         equals(VAKOR_E_ARGUMENT)},
        {"Vakor_PassThroughCmd", "unknown handle", nothing,
         [&] {
             // Replaces the 499 of the case before, so that the unknown handle is the only thing
             // wrong with this call.
             length = 4;
             return Vakor_PassThroughCmd(bad_handle, &length, command, buffer);
         },
         equals(VAKOR_E_SEND)},
        {"Vakor_PassThroughCmd", "line gone before the request", hang_up_port,
         [&] {
             length = 4;
             return Vakor_PassThroughCmd(hung, &length, command, buffer);
         },
         equals(VAKOR_E_SEND)},
    };

    // A mapped serial port (COM52 serial:DIR/SERDEV): the same paths, and its device gone and
    // back (the transmit that finds it gone, the receive and the Set meanwhile, the
    // pass-through that reconnects) allocate nothing either.
    std::string mapping_text = "COM52 serial:" + d + "/SERDEV\n";
    // Made under the plain name SERDEV, which the library reaches only through the COM52 line of
    // the mapping file. The pointer is reset and filled again by the two lambdas below to act out
    // an unplugged device.
    auto ser_device = echo_device(d, "SERDEV");
    std::int32_t ser_port = 0;
    auto ser_pass = [&] {
        length = 4;
        return Vakor_PassThroughCmd(ser_port, &length, command, buffer);
    };
    auto device_gone = [&] { ser_device.reset(); };
    auto device_back = [&] {
        // Does nothing while the device is there, so it can serve both as the setup of the open,
        // where the device normally exists, and as that of the reconnect, where device_gone has
        // removed it.
        if (!ser_device) ser_device = echo_device(d, "SERDEV");
    };
    // One story in fixed order: open, exchange, lose the device, notice it in the transmit,
    // receive and set the baud rate while it is away, bring it back, reconnect in the
    // pass-through, close. Taking a case out or moving it changes what the later ones meet. The
    // last case closes the handle, so the next round can open COM52 again.
    const std::vector<Case> serial_cases = {
        {"Vakor_OpenSerialPort", "mapped serial: success", device_back,
         [&] { return ser_port = Vakor_OpenSerialPort("COM52", 115200, 0, 0, 8); }, positive()},
        {"Vakor_PassThroughCmd", "mapped serial: success", nothing, ser_pass, equals(0)},
        {"Vakor_Transmit", "mapped serial: device gone (-1035)", device_gone,
         [&] { return Vakor_Transmit(ser_port, request.data(), static_cast<std::uint32_t>(request.size())); },
         equals(VAKOR_E_PURGE_TX)},
        {"Vakor_Receive", "mapped serial: device gone (1167)", nothing,
         [&] { return Vakor_Receive(ser_port, buffer, sizeof buffer); }, equals(1167)},
        {"Vakor_SetSerialPortPara", "mapped serial: Baud while gone", nothing,
         [&] { return Vakor_SetSerialPortPara(ser_port, "Baud", "19200"); }, equals(0)},
        {"Vakor_PassThroughCmd", "mapped serial: reconnects", device_back, ser_pass, equals(0)},
        {"Vakor_CloseSerialPort", "mapped serial: success", nothing,
         [&] { return Vakor_CloseSerialPort(ser_port); }, equals(0)},
    };
    // Copies the cases. The lambdas still refer to main's own locals, which live until the loops
    // are done.
    cases.insert(cases.end(), serial_cases.begin(), serial_cases.end());

    // Network ports (RFC 2217 through ser2net at a literal address): the same paths allocate
    // nothing either. Only a name for the system's resolver may, at the open: reported apart.
    std::unique_ptr<sim::Device> net_device, named_device;
    // Declared after the two devices it serves, so it is destroyed before them.
    std::unique_ptr<vakor::nettest::Ser2net> server;
    std::int32_t net_port = 0, named_port = 0;
    std::vector<Case> resolver_cases;
    if (!vakor::nettest::Ser2net::program().empty()) {
        net_device = echo_device(d, "NETDEV");
        named_device = echo_device(d, "NAMEDDEV");
        // The order given here fixes the numbering used below: accepters()[0] serves NETDEV and
        // becomes COM50, accepters()[1] serves NAMEDDEV and becomes COM51.
        vakor::nettest::Accepter a, b;
        a.device = net_device->slave_path();
        b.device = named_device->slave_path();
        server = std::make_unique<vakor::nettest::Ser2net>(std::vector<vakor::nettest::Accepter>{a, b});
        // COM50 takes the address from url(), while COM51 is written with the host name localhost,
        // so that its open has a name to resolve.
        mapping_text += "COM50 " + vakor::nettest::url(server->accepters()[0]) +
                        "\nCOM51 rfc2217://localhost:" + std::to_string(server->accepters()[1].port) + "\n";
        auto net_pass = [&] {
            length = 4;
            return Vakor_PassThroughCmd(net_port, &length, command, buffer);
        };
        // These cases outlive this block as copies in `cases`. That works because net_pass is
        // itself copied into its case and everything the lambdas refer to is declared outside the
        // block; a reference to a variable of this block would dangle.
        const std::vector<Case> net_cases = {
            {"Vakor_OpenSerialPort", "network: success", nothing,
             [&] { return net_port = Vakor_OpenSerialPort("COM50", 115200, 0, 0, 8); }, positive()},
            {"Vakor_OpenSerialPort", "network: name in use", nothing,
             [] { return Vakor_OpenSerialPort("COM50", 115200, 0, 0, 8); }, equals(VAKOR_E_PORT_UNAVAILABLE)},
            {"Vakor_SetSerialPortPara", "network: Baud", nothing,
             [&] { return Vakor_SetSerialPortPara(net_port, "Baud", "19200"); }, equals(0)},
            {"Vakor_GetSerialPortPara", "network: Frame", nothing,
             [&] { return Vakor_GetSerialPortPara(net_port, "Frame", text); }, equals(0)},
            {"Vakor_PassThroughCmd", "network: success", nothing, net_pass, equals(0)},
            {"Vakor_Transmit", "network: 8 bytes", nothing,
             [&] {
                 return Vakor_Transmit(net_port, request.data(), static_cast<std::uint32_t>(request.size()));
             },
             equals(static_cast<std::int32_t>(request.size()))},
            {"Vakor_Receive", "network: the echo", [&] { net_device->wait_idle(2s); },
             [&] { return Vakor_Receive(net_port, buffer, sizeof buffer); },
             equals(static_cast<std::int32_t>(request.size() + 1))},
            {"Vakor_CloseSerialPort", "network: success", nothing,
             [&] { return Vakor_CloseSerialPort(net_port); }, equals(0)},
        };
        cases.insert(cases.end(), net_cases.begin(), net_cases.end());
        // Kept out of `cases`, so that what the resolver allocates does not count towards `total`
        // or the verdict on it.
        resolver_cases = {
            {"Vakor_OpenSerialPort", "network, a name resolved", nothing,
             [&] { return named_port = Vakor_OpenSerialPort("COM51", 115200, 0, 0, 8); }, positive()},
            {"Vakor_CloseSerialPort", "network, a name resolved", nothing,
             [&] { return Vakor_CloseSerialPort(named_port); }, equals(0)},
        };
    } else {
        std::printf("# ser2net is not installed (scripts/deps net): the network paths are left out\n");
    }
    const std::string mapping = d + "/ports";
    // Written only now, when the serial and network lines have all been added. The temporary
    // stream is flushed and closed at the end of this statement, so the file is complete before
    // any case opens a mapped port. It lies in the port directory and is removed with it.
    std::ofstream(mapping) << mapping_text;
    setenv("VAKOR_PORTS", mapping.c_str(), 1);

    // The counter itself: one operator new and one malloc must be seen.
    start_counting();
    int* volatile object = new int(1);  // volatile: the pair cannot be optimised away
    delete object;
    void* volatile block = malloc(16);
    free(block);
    const AllocCount self_check = stop_counting();
    // `new int` reaches the counter once, through malloc, and the plain malloc once more, which
    // makes 2; the two releases match. Without this check, an allocator that was not replaced
    // would report 0 everywhere and look like a perfect result.
    if (self_check.allocations != 2 || self_check.frees != 2) {
        std::fprintf(stderr,
                     "bench_alloc: the counting allocator saw %zu allocations and %zu frees, not 2 and 2\n",
                     self_check.allocations, self_check.frees);
        return 1;
    }

    std::size_t calls = 0, total = 0, most = 0, unexpected = 0;
    std::map<std::string, std::size_t> per_function;
    // The whole list is repeated, not each case, because the cases depend on their order. Three
    // rounds also show whether a path allocates only on some of its calls.
    for (int round = 0; round < rounds; ++round) {
        for (const Case& c : cases) {
            // Opening devices, queuing replies and waiting all happen before counting starts,
            // since they may allocate on this thread.
            c.setup();
            start_counting();
            const std::int32_t r = c.call();
            const AllocCount n = stop_counting();
            ++calls;
            total += n.allocations;
            // `most` is the worst single call and `total` the sum of all: one call with 3
            // allocations and one with 2 give 3 and 5.
            most = std::max(most, n.allocations);
            per_function[c.function] += n.allocations;
            const bool as_expected = c.expect(r);
            if (!as_expected) ++unexpected;
            // The first round prints every path; later rounds print only calls that allocated or
            // gave an unexpected result. Printing comes after stop_counting, so it cannot add to a
            // count.
            if (round == 0 || n.allocations > 0 || !as_expected) {
                // Lines of "##" stay in the program's log; "#" lines are shown under the table.
                std::printf("%s %-24s %-32s result %6d%s  allocations %zu  frees %zu\n",
                            n.allocations > 0 || !as_expected ? "#" : "##", c.function, c.path, r,
                            as_expected ? "" : " (unexpected)", n.allocations, n.frees);
            }
            // Must come before the next start_counting, which resets the number of backtraces
            // kept.
            if (n.allocations > 0) print_alloc_sites();
            // The other use of hang_up_port is followed by a case that closes `hung`; this one is
            // not, so the port is closed here, outside the counted stretch.
            if (std::string(c.path) == "line gone before the request") close_hung();
        }
    }
    // The resolver's own allocations, reported apart (they are the system's).
    std::size_t resolver_total = 0;
    // No setup is run, as neither of these cases needs one. Every call is printed, since
    // allocations are expected here, but a wrong result still counts as unexpected.
    for (int round = 0; round < rounds; ++round) {
        for (const Case& c : resolver_cases) {
            start_counting();
            const std::int32_t r = c.call();
            const AllocCount n = stop_counting();
            resolver_total += n.allocations;
            if (!c.expect(r)) ++unexpected;
            std::printf("# %-24s %-32s result %6d  allocations %zu  frees %zu\n", c.function, c.path, r,
                        n.allocations, n.frees);
        }
    }
    unsetenv("VAKOR_PORTS");
    Vakor_SetSerialPortPara(port, "Timeout", "2500");
    Vakor_CloseSerialPort(port);

    // The number of paths depends on whether ser2net was found, so it is taken from the list. The
    // verdict rests on `total`, while the return value below rests on `unexpected`.
    print_row(
        "4",
        "heap allocations per call, " + std::to_string(cases.size()) + " paths of the 8 functions x " +
            std::to_string(rounds),
        std::to_string(most) + " most, " + std::to_string(total) + " in " + std::to_string(calls) + " calls",
        "0", "-", "0", verdict(total == 0));
    if (!resolver_cases.empty()) {
        // The list holds two cases, an open and a close, hence rounds * 2: 2 calls in a quick run,
        // 6 in a full one.
        print_row("4n",
                  "heap allocations of a network open and close whose host is a name (the system's resolver)",
                  std::to_string(resolver_total) + " in " + std::to_string(rounds * 2) + " calls", "-", "-",
                  "(reported)", "-");
    }
    // A call with another result took another path, so its count says nothing about the path it is
    // listed under.
    if (unexpected > 0) {
        std::fprintf(stderr, "bench_alloc: %zu calls did not take the path they were meant to\n", unexpected);
        return 1;
    }
    return 0;
}

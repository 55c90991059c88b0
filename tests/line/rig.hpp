// SPDX-License-Identifier: MIT
// The virtual machine's control port (VAKOR_LINE_CONTROL), to the rig on the host
// (tests/line/run-guest), one text line each way per request:
//   mark()            numbers the point reached; the rig notes how far its trace of the
//                     emulated chips has come (every line traced before the mark's
//                     request was sent lies before the mark)
//   trace_since(m)    the trace lines after mark m: what the chips were programmed with
//                     (a USB device's "dev BUS:ADDR" left out)
//   hold(l)/release(l) the relay stops / starts again taking the library's bytes on link
//                     l ("8250"), so that its output stays queued
//   unplug(l)/plug(l) the relay closes / opens again the socket of link l ("ftdi_sio":
//                     the emulated USB adapter goes away / comes back)
//   events(e, on)     turns QEMU's trace event e ("serial_write", "serial_read": every
//                     access to a 16550's registers) on or off, through the x86 machine's
//                     monitor; its lines then come with the trace
// Without a control port (the host, real hardware) available() is false and the rest
// fails the test that calls it.
#pragma once

#include <string>
#include <vector>

namespace vakor::line {

class Rig {
public:
    static Rig& instance();
    bool available() const { return fd_ >= 0; }

    int mark();
    std::vector<std::string> trace_since(int mark);
    bool hold(const std::string& link);
    bool release(const std::string& link);
    bool unplug(const std::string& link);
    bool plug(const std::string& link);
    bool events(const std::string& event, bool on);

private:
    Rig();
    // Sends one request line, returns the reply's lines up to its "ok" or "error" line
    // (the last element); empty when the rig does not answer within 10 s.
    std::vector<std::string> ask(const std::string& request);
    bool ask_ok(const std::string& request);

    int fd_ = -1;
    int marks_ = 0;
    std::string pending_;  // bytes read after the last whole line
};

}  // namespace vakor::line

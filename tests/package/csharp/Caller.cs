// SPDX-License-Identifier: MIT
// Runs the C# declarations (packaging/windows/VakorDLL.cs) for real: built with mcs and run
// under Mono against the Linux library and vakor-sim, so that each declaration is shown to
// pass its arguments and get its results back as the library means them (ANSI texts, byte
// buffers filled in, the length by reference). On Linux x86_64 there is one calling
// convention, so StdCall changes nothing here; on 32-bit Windows it is what the DLL uses.
using System;
using System.Text;
using VakorDLL;

public static class Caller
{
    static int failures = 0;

    static void Expect(bool ok, string what)
    {
        if (!ok)
        {
            Console.WriteLine("cs-caller: FAIL " + what);
            failures++;
        }
    }

    static string Hex(byte[] bytes, int count)
    {
        var sb = new StringBuilder();
        for (int i = 0; i < count && i < bytes.Length; i++) sb.Append(i == 0 ? "" : " ").Append(bytes[i].ToString("X2"));
        return sb.ToString();
    }

    public static int Main(string[] args)
    {
        string portName = args.Length > 0 ? args[0] : "COM1";

        string version = NativeMethods.GetDllVersion();
        Console.WriteLine("cs-caller: version '" + version + "'");
        Expect(version == "VakorDll 1.0.0", "version text");

        int port = NativeMethods.Vakor_OpenSerialPort(portName, 9600, NativeMethods.VAKOR_PARITY_NONE,
                                                        NativeMethods.VAKOR_STOP_BITS_ONE, 8);
        Console.WriteLine("cs-caller: open " + portName + " -> " + port);
        Expect(port > 0, "open the simulator's port");
        if (port <= 0) return 1;

        var value = new byte[NativeMethods.VAKOR_PARA_SIZE];
        Expect(NativeMethods.Vakor_GetSerialPortPara(port, "Baud", value) == NativeMethods.VAKOR_OK, "get Baud");
        Expect(NativeMethods.FromCString(value) == "9600", "Baud reads back 9600, not '" + NativeMethods.FromCString(value) + "'");
        Expect(NativeMethods.Vakor_SetSerialPortPara(port, "Timeout", "700") == NativeMethods.VAKOR_OK, "set Timeout");
        Expect(NativeMethods.Vakor_GetSerialPortPara(port, "Timeout", value) == NativeMethods.VAKOR_OK, "get Timeout");
        Expect(NativeMethods.FromCString(value) == "700", "Timeout reads back 700, not '" + NativeMethods.FromCString(value) + "'");
        Expect(NativeMethods.Vakor_GetSerialPortPara(port, "Colour", value) == NativeMethods.VAKOR_E_PARAMETER,
               "an unknown parameter name gives VAKOR_E_PARAMETER");

        // The pass-through command: the simulator answers status 0 with the data echoed.
        var reply = new byte[NativeMethods.VAKOR_REPLY_SIZE];
        int length = 4;
        int rc = NativeMethods.Vakor_PassThroughCmd(port, ref length, "0102", reply);
        Console.WriteLine("cs-caller: pass-through 0102 -> " + rc + ", length " + length + ", reply " + Hex(reply, length));
        Expect(rc == NativeMethods.VAKOR_OK, "pass-through result");
        Expect(length == 9, "the reply's length comes back through ref length");
        Expect(reply[0] == 0x01 && reply[4] == 0x00 && reply[5] == 0x01 && reply[6] == 0x02, "reply bytes");

        // Raw transfers: the same request built by hand, and its reply.
        byte[] request = { 0x01, 0x08, 0x00, 0x10, 0x01, 0x02, 0x1A, 0xE5 };
        Expect(NativeMethods.Vakor_Transmit(port, request, (uint)request.Length) == request.Length, "transmit 8 bytes");
        var buffer = new byte[64];
        int got = NativeMethods.Vakor_Receive(port, buffer, (uint)buffer.Length);
        Console.WriteLine("cs-caller: receive -> " + got + ": " + Hex(buffer, got));
        Expect(got == 9 && Hex(buffer, got) == Hex(reply, 9), "receive the same 9-byte reply");

        Expect(NativeMethods.Vakor_CloseSerialPort(port) == NativeMethods.VAKOR_OK, "close");
        Expect(NativeMethods.Vakor_CloseSerialPort(port) == NativeMethods.VAKOR_E_INVALID_HANDLE, "a second close is refused");

        if (failures > 0)
        {
            Console.WriteLine("cs-caller: " + failures + " checks failed");
            return 1;
        }
        Console.WriteLine("cs-caller: PASS");
        return 0;
    }
}

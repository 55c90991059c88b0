// SPDX-License-Identifier: MIT
// VakorDLL for C# (.NET Framework and .NET): the eight functions of VakorDLL.dll.
//
// Add this file to the project and put VakorDLL.dll beside the program: the one from
// x86\bin for a 32-bit (x86) process, the one from x64\bin for a 64-bit process. An
// "Any CPU" program runs as whichever the machine prefers, so build it as x86 or x64.
//
// Arguments: port handles are int (32 bits on both); texts passed in are string, sent as
// ANSI; buffers the library writes are byte[] of the size the comment gives (the text ones
// end at their first NUL: FromCString); the length of Vakor_PassThroughCmd is a ref int.
//
// Example:
//   int port = NativeMethods.Vakor_OpenSerialPort("COM3", 9600, NativeMethods.VAKOR_PARITY_NONE,
//                                                 NativeMethods.VAKOR_STOP_BITS_ONE, 8);  // 8N1
//   if (port < 0) throw new Exception("open failed: " + port);
//   var reply = new byte[NativeMethods.VAKOR_REPLY_SIZE];
//   int length = 4;
//   int rc = NativeMethods.Vakor_PassThroughCmd(port, ref length, "0102", reply);
//   NativeMethods.Vakor_CloseSerialPort(port);
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace VakorDLL
{
    public static class NativeMethods
    {
        public const string DllName = "VakorDLL.dll";

        // Result codes (the library's negative codes; positive values are Windows error numbers).
        public const int VAKOR_OK = 0;
        public const int VAKOR_E_REPLY_CHECK = -1001;
        public const int VAKOR_E_ARGUMENT = -1002;
        public const int VAKOR_E_INVALID_HANDLE = -1020;
        public const int VAKOR_E_TIMEOUT = -1030;
        public const int VAKOR_E_SEND = -1031;
        public const int VAKOR_E_NO_REPLY = -1032;
        public const int VAKOR_E_PORT_UNAVAILABLE = -1033;
        public const int VAKOR_E_PURGE_RX = -1034;
        public const int VAKOR_E_PURGE_TX = -1035;
        public const int VAKOR_E_INVALID_PARAMETER = -1036;
        public const int VAKOR_E_PARAMETER = -1050;
        public const int VAKOR_E_SETTINGS = -1051;
        public const int VAKOR_E_PORT_NAME = -1053;
        public const int VAKOR_E_REPLY_LENGTH = -1055;
        public const int VAKOR_E_TRANSFER = -1100;

        // Buffer sizes.
        public const int VAKOR_VERSION_SIZE = 15;
        public const int VAKOR_PARA_SIZE = 12;
        public const int VAKOR_REPLY_SIZE = 255;
        public const int VAKOR_COMMAND_MAX = 498;

        // Parity codes of Vakor_OpenSerialPort (Frame letters N O E M S).
        public const int VAKOR_PARITY_NONE = 0;
        public const int VAKOR_PARITY_ODD = 1;
        public const int VAKOR_PARITY_EVEN = 2;
        public const int VAKOR_PARITY_MARK = 3;
        public const int VAKOR_PARITY_SPACE = 4;
        // Stop-bits codes of Vakor_OpenSerialPort (Frame 1, 1.5, 2; one and a half with 5 data bits only).
        public const int VAKOR_STOP_BITS_ONE = 0;
        public const int VAKOR_STOP_BITS_ONE_AND_HALF = 1;
        public const int VAKOR_STOP_BITS_TWO = 2;

        // The 32-bit DLL uses __stdcall; on x64 there is one convention and StdCall is ignored.
        // ExactSpelling: the exports have no A/W variants.

        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Vakor_OpenSerialPort(string name, uint baudRate, byte parity, byte stopBits, byte dataBits);

        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Vakor_CloseSerialPort(int port);

        // value: VAKOR_PARA_SIZE bytes, written.
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Vakor_GetSerialPortPara(int port, string name, [Out] byte[] value);

        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Vakor_SetSerialPortPara(int port, string name, string value);

        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Vakor_Transmit(int port, byte[] data, uint count);

        // buffer: at least capacity bytes, written.
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern int Vakor_Receive(int port, [Out] byte[] buffer, uint capacity);

        // length: the command text's length in, the reply's length out; reply: VAKOR_REPLY_SIZE bytes.
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi,
                   ExactSpelling = true, BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int Vakor_PassThroughCmd(int port, ref int length, string command, [Out] byte[] reply);

        // buffer: VAKOR_VERSION_SIZE bytes, written.
        [DllImport(DllName, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi, ExactSpelling = true)]
        public static extern void Vakor_GetDllVersion([Out] byte[] buffer);

        // The text of a buffer the library wrote, up to its first NUL.
        public static string FromCString(byte[] buffer)
        {
            int n = Array.IndexOf(buffer, (byte)0);
            return Encoding.ASCII.GetString(buffer, 0, n < 0 ? buffer.Length : n);
        }

        // The library's version text, such as "VakorDll 1.0.0".
        public static string GetDllVersion()
        {
            var buffer = new byte[VAKOR_VERSION_SIZE];
            Vakor_GetDllVersion(buffer);
            return FromCString(buffer);
        }
    }
}
